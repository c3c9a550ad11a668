// Uploaded files written in the background: one writer thread at a time writes the
// file and records its progress under the upload's id; an update package is then
// unpacked into a private folder and its script run, a PNG logo converted to a
// bitmap. The web UI follows an upload through /up_progress.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "web/api_request.h"

namespace boost { class thread; }

// Where an update package is stored; its target name selects the unpacking.
constexpr const char upload_package_path[] = "/tmp/uk.rar";

class long_progress {
public:
    static long_progress& instance();

    // Progress of an upload: 0-50 while its bytes arrive, 50-99 while the file is
    // written (and a package unpacked or a logo converted), 100 once all of that
    // is done, -1 when any of it failed or was refused; 0 for an id never set.
    static void set_progress(const std::string& id, int value);
    static int get_progress(const std::string& id);
    // -1 with the reason a check gave (shown by /up_progress); empty when none.
    static void set_refused(const std::string& id, const std::string& reason);
    static std::string refusal(const std::string& id);

    // Starts the writer for data; a writer still running after 10 ms keeps its
    // upload and this one is refused with -1.
    void start(const std::string& id, const std::string& target, std::shared_ptr<const std::string> data);
    // Waits for the writer to end (tests, shutdown).
    void join();

private:
    long_progress() = default;
    void write_file(std::string id, std::string target, std::shared_ptr<const std::string> data);

    std::mutex thread_mutex_;
    std::shared_ptr<boost::thread> thread_;
};

void upload_set_progress(const std::string& id, int value);
void upload_set_refused(const std::string& id, const std::string& reason);
void upload_start_write(const std::string& id, const std::string& target, std::shared_ptr<const std::string> data);

// The steps after the write, also used by tests.
// An uploaded settings file (the target is /nodu/nodu.ini or nodu_persistent.ini,
// text its checked content) becomes what the unit uses: loaded into the running
// settings as the next start would load it and saved, so that no later save
// undoes it; the pipeline is rebuilt when a setting changed. Settings read only at
// the start (network, ports) apply at the next start, as they do from the setters.
void apply_uploaded_settings(const std::string& target, const std::string& text);
// Unpacks the package into a new private folder, refusing entries with absolute
// paths or "..", links and special files; runs its "uk.txt" there and reboots.
// False when any step refused the package (nothing is run then).
bool install_update_package(const std::string& package);
// Converts the PNG logo to a bitmap beside it and moves an accepted bitmap to the
// install folder. False when no bitmap was installed.
bool convert_png_logo(const std::string& png_path);

// /up_progress: "0", "-1", "1" or "0.NN" for the upload named by "id"; a refusal
// whose reason is known is "-1", a line feed and the reason.
bool api_up_progress(const api_request& request, api_reply& reply);
