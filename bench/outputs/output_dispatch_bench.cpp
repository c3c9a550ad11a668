// Dispatch cost of one encoded video frame through the enabled outputs of a stream
// (muxing, splitting and sending included), one benchmark per output and one with
// all of them. The frames are encoded first by the software media platform: input 0
// at 640x360, 25 frames/s, H.264 at 1500 kbit/s, taken from the stream pump for 3 s.
// With no frames, or no benchmark left by the arguments, it measured nothing: it says
// why and exits with status 1; an argument it does not know stops it with status 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/layer_wiring.h"
#include "core/settings.h"
#include "media/audio_encoder.h"
#include "media/frame_dispatch.h"
#include "media/pipeline.h"
#include "outputs/byte_splitters.h"
#include "outputs/muxer_manager.h"
#include "platform/mpp/mpp_control.h"

namespace {

struct frame {
    std::vector<uint8_t> data;
    frame_kind kind;
    int64_t pts;
};

int no_mac(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

void all_outputs_off()
{
    for (auto& g : g_group_config) {
        g.ai_samplerate = 0;
        for (auto& st : g.stream) {
            st.venc_enable = 0;
            st.no_use = 1;
            st.http_ts_enable = st.http_hls_enable = st.http_flv_enable = st.rtsp_enable = 0;
            st.rtmp_enable = st.rtmp_publish_enable = st.multicast_enable = 0;
            st.srt_enable = st.srt_publish_enable = st.hls_publish_enable = 0;
            st.http_private_enable = st.http_jpg_enable = st.http_mjpg_enable = 0;
            st.http_hls_fmp4_enable = st.http_fmp4_enable = 0;
        }
    }
}

// The frames of channel 0 as the pump hands them to the output manager.
std::vector<frame> capture_frames()
{
    if (chdir(ENCODERD_BINARY_DIR) != 0)
        perror("chdir");
    wire_layers();
    default_config(device_probes{no_mac, no_modem});
    all_outputs_off();
    mpp_input_format in;
    in.width = 640;
    in.height = 360;
    in.frame_rate = 25;
    mpp_control_set_input(0, in);
    group_config& g = g_group_config[0];
    g.vi_cap_width = 640;
    g.vi_cap_height = 360;
    g.vi_cap_framerate = 25;
    stream_config& st = g.stream[0];
    st.venc_enable = 1;
    st.no_use = 0;
    st.venc_codec = 96;
    st.venc_width = 640;
    st.venc_height = 360;
    st.venc_framerate = 25;
    st.venc_gop = 25;
    st.venc_bitrate = 1500;
    st.http_private_enable = 1;  // an output that starts the encoder, not the manager's

    std::mutex m;
    std::vector<frame> frames;
    set_frame_tap([&](frame_receiver r, int channel, const coded_frame& f) {
        if (r != frame_receiver::muxer_video || channel != 0)
            return;
        std::lock_guard<std::mutex> guard(m);
        frames.push_back({std::vector<uint8_t>(f.data, f.data + f.length), f.kind, f.pts});
    });
    build_media_pipeline();
    std::thread pump([] { run_stream_pump(); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    request_pipeline_restart();
    pump.join();
    teardown_media_pipeline();
    set_frame_tap(nullptr);
    // Start at the first parameter-set unit, so that every output opens at once.
    size_t first = 0;
    while (first < frames.size() && frames[first].kind != frame_parameter_sets)
        ++first;
    return std::vector<frame>(frames.begin() + long(first), frames.end());
}

const std::vector<frame>& frames()
{
    static std::vector<frame> f = capture_frames();
    return f;
}

enum output_bits {
    out_http_ts = 1,
    out_hls = 2,
    out_flv = 4,
    out_rtsp = 8,
    out_udp_ts = 16,
    out_rtp_ts = 32,
};

void dispatch(benchmark::State& state, int outputs)
{
    const std::vector<frame>& f = frames();
    if (f.empty()) {
        state.SkipWithError("the media platform gave no frames");
        return;
    }
    stream_config& st = g_group_config[0].stream[0];
    all_outputs_off();
    st.http_ts_enable = (outputs & (out_http_ts | out_udp_ts | out_rtp_ts)) ? 1 : 0;
    st.http_hls_enable = (outputs & out_hls) ? 1 : 0;
    st.http_flv_enable = (outputs & out_flv) ? 1 : 0;
    st.rtsp_enable = (outputs & out_rtsp) ? 1 : 0;
    st.multicast_enable = (outputs & (out_udp_ts | out_rtp_ts)) ? 1 : 0;
    st.multicast_ip = "127.0.0.1";  // nobody listens: the datagrams are dropped
    st.multicast_port = 21999;
    g_system_config.rtp_multicast = (outputs & out_rtp_ts) ? 1 : 0;
    g_system_config.hls_splitter_time = 1;

    flv_splitter_reset_all();
    ts_chunker_reset_all();
    muxer_manager& manager = muxer_manager::instance();
    manager.start_all();
    const int64_t span = f.back().pts - f.front().pts + 40000;
    int64_t offset = 0;
    size_t i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const frame& u = f[i];
        manager.push_video(0, coded_frame{u.kind, payload_h264, u.data.data(), int(u.data.size()), u.pts + offset});
        bytes += int64_t(u.data.size());
        if (++i == f.size()) {
            i = 0;
            offset += span;
        }
    }
    manager.stop_all();
    state.SetBytesProcessed(bytes);
    state.counters["frames"] = double(f.size());
}

} // namespace

BENCHMARK_CAPTURE(dispatch, http_ts, out_http_ts);
BENCHMARK_CAPTURE(dispatch, hls, out_hls);
BENCHMARK_CAPTURE(dispatch, http_flv, out_flv);
BENCHMARK_CAPTURE(dispatch, rtsp_rtp, out_rtsp);
BENCHMARK_CAPTURE(dispatch, http_ts_and_udp, out_udp_ts);
BENCHMARK_CAPTURE(dispatch, http_ts_and_rtp_multicast, out_rtp_ts);
BENCHMARK_CAPTURE(dispatch, all, out_http_ts | out_hls | out_flv | out_rtsp | out_udp_ts);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    if (frames().empty()) {
        fprintf(stderr, "FAILED: the media platform gave no frames: nothing measured\n");
        return 1;
    }
    const size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ran == 0) {
        fprintf(stderr, "FAILED: no benchmark matched the arguments: nothing measured\n");
        return 1;
    }
    return 0;
}
