/*
 * Sets up the sandbox, encodes the test clips and drives the shared muxer_manager for the push
 * tests. Host names, certificates and addresses are made with external tools and file rewrites
 * that report success as a bool or a filled struct. Video and audio are encoded once per process
 * and shared by reference; feed_stream0 merges them by timestamp into stream 0, and stream0_feeder
 * repeats that on its own thread. Call push_test_settings before the manager starts its outputs,
 * and stop the feeder before the manager.
 */
#include "push_test_support.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/settings.h"
#include "outputs/muxer_manager.h"
#include "tests/outputs/output_test_support.h"
#include "tests/support/unit_process.h"

using unit_support::run_command;
using unit_support::run_in_lan;

bool add_lan_address(const std::string& address)
{
    // Without SANDBOX_LAN_IF there is no LAN interface to change, so the result is false and no
    // command runs.
    const char* lan_if = getenv("SANDBOX_LAN_IF");
    return lan_if && run_in_lan({"ip", "addr", "add", address + "/24", "dev", lan_if}).status == 0;
}

bool add_host_name(const std::string& name, const std::string& address)
{
    std::string hosts = unit_support::read_file("/etc/hosts");
    return unit_support::write_file("/etc/hosts", hosts + address + " " + name + "\n");
}

test_ca make_test_ca(const std::string& dir, const std::string& server_name)
{
    // Only these three paths go back to the caller. The authority's key, the signing request and
    // the extension file stay behind in dir.
    test_ca ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/san.ext";
    // The chain stops at the first failure. Its order matters: the last command signs the request
    // with the authority's key and copies the DNS name from the extension file into the
    // certificate, so all of those must exist by then.
    bool ok = unit_support::write_file(ext, "subjectAltName=DNS:" + server_name + "\n") &&
              run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", ca_key, "-out", ca.ca_pem, "-days", "2", "-subj", "/CN=push test CA"})
                      .status == 0 &&
              run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", ca.server_key, "-out", csr, "-subj", "/CN=" + server_name})
                      .status == 0 &&
              run_command({"openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_pem, "-CAkey", ca_key,
                           "-CAcreateserial", "-out", ca.server_pem, "-days", "2", "-extfile", ext})
                      .status == 0;
    return ok ? ca : test_ca();
}

bool trust_in_sandbox(const test_ca& ca)
{
    const std::string store = "/etc/ssl/certs/ca-certificates.crt";
    // A certificate that reads as empty returns false before the store is rewritten. Otherwise the
    // authority is appended, so those already in the store stay trusted.
    std::string pem = unit_support::read_file(ca.ca_pem);
    return !pem.empty() && unit_support::write_file(store, unit_support::read_file(store) + pem);
}

const encoded_stream& push_video(int payload)
{
    // Encoded on the first call and kept until the process ends, so the references handed out stay
    // valid. Any payload other than 265 gets this H.264 clip.
    static encoded_stream h264 = encode_video("libx264", 50, 10);
    if (payload != 265)
        return h264;
    // Placed after the early return, so a run that asks for H.264 alone never pays for the H.265
    // encode.
    static encoded_stream h265 = encode_video("libx265", 50, 10);
    return h265;
}

const encoded_stream& push_audio()
{
    // The lambda runs once, which also keeps the ADTS headers from being added a second time to
    // the same frames.
    static encoded_stream s = [] {
        encoded_stream a = encode_audio("aac", 2.2);
        add_adts_headers(a);
        return a;
    }();
    return s;
}

void push_test_settings()
{
    quiet_output_settings();
    // g_group_config is global and outlives a test, so each stream is written again here, whatever
    // the previous test left in it.
    for (auto& g : g_group_config)
        for (auto& st : g.stream) {
            st.venc_codec = 96;
            st.venc_width = 160;
            st.venc_height = 96;
            st.venc_framerate = 25;
            st.venc_bitrate = 400;
        }
    g_group_config[0].ai_samplerate = 48000;
}

void feed_stream0(int64_t base_us, size_t frames, int pace_ms, int payload)
{
    muxer_manager& manager = muxer_manager::instance();
    const auto& vf = push_video(payload).frames;
    const auto& af = push_audio().frames;
    // 50 pictures of 40000 us make 2000000 us. Picture 50 is picture 0 again with loop = 2000000,
    // so timestamps keep rising across repeats.
    const int64_t clip_us = 50 * 40000;
    size_t a = 0;
    for (size_t n = 0; n < frames; ++n) {
        const size_t v = n % vf.size();
        const int64_t loop = int64_t(n / vf.size()) * clip_us;
        // Audio restarts together with the video. The audio clip is longer (2.2 s against 2 s),
        // and letting it run on would put its timestamps out of step with the next repeat.
        if (v == 0)
            a = 0;
        // Sends the audio that is earlier than this picture; a frame with the same timestamp waits
        // for the next picture.
        while (a < af.size() && af[a].pts_us < vf[v].pts_us) {
            manager.push_aac_audio(0, af[a].data.data(), int(af[a].data.size()), base_us + loop + af[a].pts_us);
            ++a;
        }
        const auto& f = vf[v];
        // The parameter sets go out as a unit of their own with the key picture's timestamp, just
        // ahead of it, so a receiver can start decoding at any key picture.
        if (f.key) {
            const auto& ps = push_video(payload).extradata;
            manager.push_video(0, coded_frame{frame_parameter_sets, payload_type(payload), ps.data(), int(ps.size()),
                                              base_us + loop + f.pts_us});
        }
        manager.push_video(0, coded_frame{f.key ? frame_key : frame_other, payload_type(payload), f.data.data(),
                                          int(f.data.size()), base_us + loop + f.pts_us});
        if (pace_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
    }
}

void stream0_feeder::start(int payload)
{
    // Must be set before the thread exists, or its loop could see false and end without feeding.
    feeding_ = true;
    thread_ = std::thread([this, payload] {
        // One round is 50 pictures at 40 ms, and the base moves on by the same 2000000 us, so
        // timestamps continue without a gap. The flag is read between rounds only, so stop() can
        // wait about two seconds.
        for (int64_t round = 0; feeding_; ++round)
            feed_stream0(1000000000 + round * 2000000, 50, 40, payload);
    });
}

void stream0_feeder::stop()
{
    // Cleared before the join, which would otherwise never return. The joinable check lets stop()
    // run again, as it does when a test, TearDown and the destructor each call it.
    feeding_ = false;
    if (thread_.joinable())
        thread_.join();
}

std::string new_dir(const std::string& name)
{
    std::string dir = temp_path(name);
    run_command({"mkdir", "-p", dir});
    return dir;
}

bool wait_for(const std::function<bool()>& pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    // A slow pred() can stretch the wait beyond timeout_ms.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string probe_streams(const std::string& input)
{
    // Counting frames makes ffprobe decode the input, and p=0 drops the section name, so a line
    // starts with the codec, as in "h264,50". The tests therefore search for "h264," and "aac,".
    return run_command({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames",
                        "-of", "csv=p=0", input})
        .output;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
