#include "web/long_progress.h"

#include <boost/thread.hpp>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/settings_files.h"
#include "core/system_utils.h"
#include "core/thread_registry.h"
#include "media/bmp_file.h"
#include "platform/os/shell.h"
#include "web/api_actions.h"
#include "web/upload_target.h"

namespace {

std::mutex g_progress_mutex;
std::map<std::string, int> g_progress;
// Why an upload was refused, where a check could say so.
std::map<std::string, std::string> g_refusals;

constexpr size_t k_piece = 10240;
constexpr int k_max_logo_pixels = 480000;

// Writes all of data to fd; false on a write error.
bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// An entry name of a package is taken only when it stays inside the unpacking
// folder: relative, no ".." component, no backslash (read as a separator by some
// unpackers).
bool safe_entry_name(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// Unpacked files keep no mode that others may write or that lends rights
// (set-id bits): folders and files become the owner's alone. Links and special
// files are refused; g_unsafe_entry records one.
bool g_unsafe_entry = false;

int tidy_entry(const char* path, const struct stat* st, int type, struct FTW*)
{
    if (type == FTW_D || type == FTW_DP) {
        chmod(path, 0700);
    } else if (type == FTW_F && S_ISREG(st->st_mode)) {
        chmod(path, (st->st_mode & S_IXUSR) ? 0700 : 0600);
    } else {
        printf("update package: refused entry %s\n", path);
        g_unsafe_entry = true;
        return 1;
    }
    return 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

void remove_tree(const std::string& folder)
{
    nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

long_progress& long_progress::instance()
{
    static long_progress writer;
    return writer;
}

void long_progress::set_progress(const std::string& id, int value)
{
    std::lock_guard<std::mutex> lock(g_progress_mutex);
    g_progress[id] = value;
    if (value >= 0)
        g_refusals.erase(id);
}

void long_progress::set_refused(const std::string& id, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(g_progress_mutex);
    g_progress[id] = -1;
    g_refusals[id] = reason;
}

std::string long_progress::refusal(const std::string& id)
{
    std::lock_guard<std::mutex> lock(g_progress_mutex);
    auto it = g_refusals.find(id);
    return it == g_refusals.end() ? std::string() : it->second;
}

int long_progress::get_progress(const std::string& id)
{
    std::lock_guard<std::mutex> lock(g_progress_mutex);
    auto it = g_progress.find(id);
    return it == g_progress.end() ? 0 : it->second;
}

void upload_set_progress(const std::string& id, int value) { long_progress::set_progress(id, value); }

void upload_set_refused(const std::string& id, const std::string& reason) { long_progress::set_refused(id, reason); }

void long_progress::start(const std::string& id, const std::string& target, std::shared_ptr<const std::string> data)
{
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (thread_ && thread_->joinable() && !thread_->timed_join(boost::posix_time::milliseconds(10))) {
        printf("upload %s refused: an earlier upload is still being written\n", id.c_str());
        set_progress(id, -1);
        return;
    }
    thread_ = std::make_shared<boost::thread>(&long_progress::write_file, this, id, target, std::move(data));
}

void long_progress::join()
{
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (thread_ && thread_->joinable())
        thread_->join();
}

void upload_start_write(const std::string& id, const std::string& target, std::shared_ptr<const std::string> data)
{
    long_progress::instance().start(id, target, std::move(data));
}

void long_progress::write_file(std::string id, std::string target, std::shared_ptr<const std::string> data)
{
    thread_register("long_progress.write_file");
    // The file is written beside its target and renamed over it once whole, so a
    // failed write never leaves a half-written settings file or logo.
    const std::string part = target + upload_part_suffix;
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        printf("open file(%s) fail\n", target.c_str());
        set_progress(id, -1);
        thread_unregister(0);
        return;
    }
    const uint64_t total = data->size();
    bool ok = true;
    for (uint64_t done = 0; ok && done < total;) {
        size_t n = size_t(std::min<uint64_t>(k_piece, total - done));
        ok = write_all(fd, data->data() + done, n);
        done += n;
        uint64_t q = done * 100 / total / 2;
        if (ok && q != 50)
            set_progress(id, int(50 + q));
    }
    // EINVAL: a file kind that has nothing to flush.
    ok = (fsync(fd) == 0 || errno == EINVAL) && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(part.c_str(), target.c_str()) != 0) {
        printf("open file(%s) fail\n", target.c_str());
        ::remove(part.c_str());
        set_progress(id, -1);
        thread_unregister(0);
        return;
    }
    shell_system("sync");
    // A package is unpacked and a PNG logo converted before the upload counts as
    // done: one refused or failed there reads -1, never 100.
    bool done = true;
    if (target == upload_package_path) {
        set_progress(id, 99);
        done = install_update_package(target);
        // A refused package is not kept: nothing may run it later.
        if (!done && ::remove(target.c_str()) == 0)
            printf("%s: refused package removed\n", target.c_str());
    } else if (upload_is_settings_file(target)) {
        set_progress(id, 99);
        apply_uploaded_settings(target, *data);
    } else if (target.size() > 4 && target.compare(target.size() - 4, 4, ".png") == 0 &&
               target.find(';') == std::string::npos) {
        set_progress(id, 99);
        done = convert_png_logo(target);
    }
    set_progress(id, done ? 100 : -1);
    thread_unregister(0);
}

void apply_uploaded_settings(const std::string& target, const std::string& text)
{
    // The uploaded text itself, not the file just written, is loaded: a save
    // that ran in between may have rewritten the file already.
    const settings_paths paths;
    const bool main = target == paths.main;
    const bool changed =
        reload_config_texts(main ? read_file(paths.persistent) : text, main ? text : read_file(paths.main));
    printf("%s: loaded into the running settings%s\n", target.c_str(), changed ? "" : " (nothing changed)");
    api_actions().save_config();
    if (changed)
        api_actions().pipeline_restart();
}

bool install_update_package(const std::string& package)
{
    // Every entry is checked before anything is unpacked.
    std::string listing;
    int status = shell_exec_read({std::string(base_dir()) + "unrar", "lb", package}, listing);
    if (status != 0 || listing.empty()) {
        printf("ret == %d\n", status);
        return false;
    }
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        std::string name = listing.substr(start, end - start);
        if (!name.empty() && name.back() == '\r')
            name.pop_back();
        if (!name.empty() && !safe_entry_name(name)) {
            printf("update package: refused entry %s\n", name.c_str());
            return false;
        }
        start = end + 1;
    }
    // A folder of its own that only this process can enter: nothing another
    // program put in /tmp is run, and nothing unpacked can replace a file there.
    char folder_template[] = "/tmp/uk.XXXXXX";
    if (!mkdtemp(folder_template)) {
        puts("update package: no unpacking folder");
        return false;
    }
    const std::string folder = folder_template;
    status = shell_exec({std::string(base_dir()) + "unrar", "x", "-o+", package, folder + "/"});
    printf("ret == %d\n", status);
    if (status != 0) {
        remove_tree(folder);
        return false;
    }
    g_unsafe_entry = false;
    nftw(folder.c_str(), tidy_entry, 16, FTW_PHYS);
    struct stat st;
    const std::string script = folder + "/uk.txt";
    if (g_unsafe_entry || lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (!g_unsafe_entry)
            puts("update package: no uk.txt");
        remove_tree(folder);
        return false;
    }
    // The script runs in its folder, so it finds the package's files beside it;
    // the folder name is an argument, never part of the command text.
    shell_exec({"sh", "-c", "cd \"$1\" && exec sh ./uk.txt", "sh", folder});
    reboot_system();
    return true;
}

bool convert_png_logo(const std::string& png_path)
{
    std::string bmp = png_path;
    bmp.replace(bmp.rfind(".png"), 4, ".bmp");
    std::string output;
    shell_exec_read({"/tmp/png2bmp", png_path, bmp, "5"}, output);
    if (output.find("success") == std::string::npos)
        return false;
    int width = 0, height = 0, bits = 0;
    if (!bmp_load(&width, &height, &bits, bmp) || int64_t(width) * height > k_max_logo_pixels)
        return false;
    std::string installed = bmp;
    installed.replace(installed.find("/tmp/"), 5, std::string(base_dir()));
    printf("mv %s %s\n", bmp.c_str(), installed.c_str());
    if (rename(bmp.c_str(), installed.c_str()) != 0)
        return shell_exec({"mv", bmp, installed}) == 0;
    return true;
}

bool api_up_progress(const api_request& request, api_reply& reply)
{
    const std::string* found = api_find(request.params, "id");
    const std::string id = found ? *found : "";
    int p = long_progress::get_progress(id);
    printf("session id (%s) = %d\n", id.c_str(), p);
    char text[16];
    if (p < 0) {
        // A refusal that a check could explain says why on a second line.
        const std::string why = long_progress::refusal(id);
        reply.first = "text/plain";
        reply.second = why.empty() ? "-1" : "-1\n" + why;
        return true;
    }
    if (p == 0)
        snprintf(text, sizeof(text), "%d", p);
    else if (p == 100)
        snprintf(text, sizeof(text), "1");
    else
        snprintf(text, sizeof(text), "0.%02d", p);
    reply.first = "text/plain";
    reply.second = text;
    return true;
}
