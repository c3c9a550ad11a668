/*
 * Holds the format and signal of the four simulated inputs and changes them by direct call or from
 * a text list. A list, from the environment or a file, is parsed completely before each group it
 * names goes through mpp_control_set_input, which stores the format under the platform lock and
 * reports it only when it differs. The list file's path and time have a mutex of their own, which
 * is released before parsing because parsing takes the platform lock.
 */
#include "platform/mpp/mpp_inputs.h"

#include "platform/device/receiver_reports.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

constexpr int port_count = 4;

// The input list file and the time it was last read.
std::mutex file_mutex;
std::string inputs_file;
time_t inputs_file_mtime = 0;

} // namespace

void mpp_inputs_reload_file()
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(file_mutex);
        if (inputs_file.empty())
            return;
        struct stat st;
        if (stat(inputs_file.c_str(), &st) != 0 || st.st_mtime == inputs_file_mtime)
            return;
        // Recorded before the file is read, so a malformed list is reported once and not retried
        // until the file's time changes.
        inputs_file_mtime = st.st_mtime;
        path = inputs_file;
    }
    std::ifstream in(path);
    std::string spec;
    // Only the first line counts. An empty or unreadable file gives an empty list, which parses
    // successfully and changes nothing.
    std::getline(in, spec);
    if (!mpp_control_parse_inputs(spec))
        printf("mpp: ignoring the input list in %s\n", path.c_str());
}

void mpp_inputs_reset()
{
    {
        std::lock_guard<std::mutex> guard(file_mutex);
        inputs_file.clear();
    }
    std::lock_guard<std::mutex> guard(mpp_lock());
    for (auto& input : mpp().input)
        input = mpp_input_format();
}

void mpp_control_set_input(int group, const mpp_input_format& format)
{
    if (group < 0 || group >= port_count)
        return;
    mpp_input_format f = format;
    // Sizes are rounded down to even, as 4:2:0 chroma needs, and then limited: 1921 becomes 1920
    // and 10 becomes 16.
    f.width = std::clamp<uint32_t>(f.width & ~1u, 16, 4096);
    f.height = std::clamp<uint32_t>(f.height & ~1u, 16, 4096);
    f.frame_rate = std::clamp<uint32_t>(f.frame_rate, 1, 240);
    bool changed;
    {
        std::lock_guard<std::mutex> guard(mpp_lock());
        // The state is indexed by port, so group 0 is stored at 3 and group 3 at 0.
        mpp_input_format& now = mpp().input[port_count - 1 - group];
        changed = now.width != f.width || now.height != f.height || now.frame_rate != f.frame_rate ||
                  now.interlaced != f.interlaced || now.signal != f.signal;
        now = f;
    }
    if (changed)
        report_input_change(group, f);
}

mpp_input_format mpp_control_input(int group)
{
    std::lock_guard<std::mutex> guard(mpp_lock());
    return mpp().input[port_count - 1 - std::clamp(group, 0, port_count - 1)];
}

bool mpp_control_parse_inputs(const std::string& spec)
{
    std::vector<std::pair<bool, mpp_input_format>> parsed; // (keep, format)
    std::stringstream list(spec);
    std::string item;
    int group = 0;
    while (std::getline(list, item, ',')) {
        item.erase(std::remove_if(item.begin(), item.end(), ::isspace), item.end());
        if (group >= port_count)
            return false;
        // This takes the platform lock, which is not recursive, so the parser must not be called
        // with mpp_lock() held.
        mpp_input_format f = mpp_control_input(group);
        if (item.empty()) {
            parsed.push_back({true, f});
        } else if (item == "off") {
            f.signal = false;
            parsed.push_back({false, f});
        } else {
            unsigned w = 0, h = 0, r = 0;
            char tail[4] = {0};
            // The count tells the forms apart: "720x576@25" gives 3, "720x576@25i" gives 4 with
            // tail "i". Reading up to three tail characters lets "25ix" be rejected.
            int n = sscanf(item.c_str(), "%ux%u@%u%3s", &w, &h, &r, tail);
            if (n < 3 || (n == 4 && std::string(tail) != "i") || w < 16 || h < 16 || w > 4096 || h > 4096 ||
                r < 1 || r > 240)
                return false;
            // Starting from the defaults turns the signal back on, so a size given after an
            // earlier "off" revives the input.
            f = mpp_input_format();
            f.width = w;
            f.height = h;
            f.frame_rate = r;
            f.interlaced = n == 4;
            parsed.push_back({false, f});
        }
        ++group;
    }
    for (size_t g = 0; g < parsed.size(); ++g)
        if (!parsed[g].first)
            mpp_control_set_input(int(g), parsed[g].second);
    return true;
}

void mpp_control_inputs_from_environment()
{
    const char* spec = getenv("ENCODERD_SIM_INPUTS");
    if (!spec || !*spec)
        return;
    if (spec[0] == '@') {
        {
            std::lock_guard<std::mutex> guard(file_mutex);
            inputs_file = spec + 1;
            // Forgetting the old time makes the reload below read the file even if the same path
            // was read before.
            inputs_file_mtime = 0;
        }
        mpp_inputs_reload_file();
    } else if (!mpp_control_parse_inputs(spec)) {
        printf("mpp: ignoring ENCODERD_SIM_INPUTS \"%s\"\n", spec);
    }
}

int receiver_report_socket()
{
    // Once a socket exists, the environment is not applied again and no first reports are sent.
    int fd = made_receiver_report_socket();
    if (fd >= 0)
        return fd;
    // The simulated receivers carry the inputs the run was given from power-on,
    // before the media system is set up; with no socket yet this reports nothing.
    mpp_control_inputs_from_environment();
    bool made = false;
    fd = make_receiver_report_socket(&made);
    // As the drivers do when they load, the first socket gets every receiver's state.
    if (made)
        for (int g = 0; g < port_count; ++g)
            report_input_change(g, mpp_control_input(g));
    return fd;
}
