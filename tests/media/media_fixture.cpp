/*
 * Gives the media tests a small, quiet pipeline and ways to see what comes out of it. A test first
 * calls small_media_settings, which resets the platform and switches every stream off, and then
 * enable_stream for the streams it needs. Encoded frames are pulled through SaveVideoStream by
 * drain_stream, and a frame_recorder keeps a copy of what the frame tap reports. The recorder's
 * list is filled by the tap and read by the test, so one mutex guards it. The remaining helpers
 * run external programs and name scratch files.
 */
#include "media_fixture.h"

#include "app/layer_wiring.h"
#include "core/settings.h"
#include "media/hw_numbering.h"
#include "media/stream_pump.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_venc.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

frame_recorder::frame_recorder()
{
    // The tap holds a pointer to this recorder. The bytes are copied because f only points at
    // them, and the record has to outlast the call.
    set_frame_tap([this](frame_receiver r, int channel, const coded_frame& f) {
        std::lock_guard<std::mutex> guard(mutex_);
        frames_.push_back({r, channel, f.type, f.kind, f.pts, std::vector<uint8_t>(f.data, f.data + f.length)});
        cv_.notify_all();
    });
}

frame_recorder::~frame_recorder()
{
    // Taken out before the mutex and the list are destroyed, since the tap uses both.
    set_frame_tap(nullptr);
}

std::vector<recorded_frame> frame_recorder::frames()
{
    // The caller gets a copy, so it can walk the list while more frames arrive.
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_;
}

std::vector<recorded_frame> frame_recorder::frames(frame_receiver receiver, int channel)
{
    std::vector<recorded_frame> out;
    // The lock is taken and released inside frames(); holding mutex_ here as well would deadlock,
    // as std::mutex is not recursive.
    for (auto& f : frames())
        if (f.receiver == receiver && f.channel == channel)
            out.push_back(f);
    return out;
}

void frame_recorder::wait_until(const std::function<bool(const std::vector<recorded_frame>&)>& pred)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // pred runs with mutex_ held, so it must look only at the list it is given and not call
    // frames() or clear() on this recorder.
    cv_.wait(lock, [&] { return pred(frames_); });
}

void frame_recorder::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    frames_.clear();
}

namespace {

int no_mac(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

} // namespace

void small_media_settings(uint32_t width, uint32_t height, uint32_t rate)
{
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(chdir(ENCODERD_BINARY_DIR), 0);
    mpp_control_reset();
    wire_layers();
    default_config(device_probes{no_mac, no_modem});
    mpp_input_format in;
    in.width = width;
    in.height = height;
    in.frame_rate = rate;
    for (int g = 0; g < 4; ++g) {
        // The platform's input and the group's capture settings get the same format, so that the
        // two agree.
        mpp_control_set_input(g, in);
        group_config& cap = g_group_config[g];
        cap.vi_cap_width = width;
        cap.vi_cap_height = height;
        cap.vi_cap_framerate = rate;
        for (auto& st : cap.stream) {
            st.venc_enable = 0;
            st.no_use = 1;
        }
    }
}

void enable_stream(int group, int stream, uint32_t codec, uint32_t width, uint32_t height, uint32_t rate,
                   uint32_t gop)
{
    stream_config& st = g_group_config[group].stream[stream];
    st.venc_enable = 1;
    st.no_use = 0;
    st.venc_codec = codec;
    st.venc_width = width;
    st.venc_height = height;
    st.venc_framerate = rate;
    st.venc_gop = gop;
    st.venc_bitrate = 400;
}

int drain_stream(int group, int stream)
{
    int chn = hw_venc_chn(group, stream);
    venc_chn_attr attr;
    if (HI_MPI_VENC_GetChnAttr(chn, &attr) != 0)
        return 0;
    // Counts only frames that were saved: a failing SaveVideoStream ends the loop without adding
    // its frame.
    int taken = 0;
    venc_chn_stat stat;
    while (HI_MPI_VENC_Query(chn, &stat) == 0 && stat.cur_packs > 0) {
        if (SaveVideoStream(chn, payload_type(attr.attr.type)) != 0)
            break;
        ++taken;
    }
    return taken;
}

int run_tool(const std::vector<std::string>& argv, std::string* output)
{
    // Test peers run on the host (the product's shell module runs only in the
    // sandbox); every word is quoted, and standard error joins the output.
    std::string command;
    // popen hands the line to a shell. A quote inside a word closes the quoting, adds an escaped
    // quote and opens it again: a'b becomes 'a'\''b'.
    for (auto& word : argv) {
        std::string quoted = "'";
        for (char c : word)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += quoted + "' ";
    }
    command += "2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string out;
    char chunk[4096];
    size_t n;
    // Reads to the end of the output before pclose, so a talkative program cannot block on a full
    // pipe while it is waited for.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    int status = pclose(pipe);
    if (output)
        *output = out;
    // A program ended by a signal gives -1, the same as a failed popen, which leaves *output
    // untouched.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string temp_path(const std::string& name)
{
    return unit_support::scratch_path(name);
}
