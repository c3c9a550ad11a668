// The output manager with real encoded frames: which outputs each stream start
// switches on, what reaches the UDP destination, how outputs that cannot open or
// write are kept apart from the others, and the worker queues' limits. Runs in the
// sandbox: the UDP targets send on its network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/settings.h"
#include "output_test_support.h"
#include "outputs/flv_splitter.h"
#include "outputs/muxer_manager.h"
#include "outputs/rtp_continuity.h"
#include "outputs/push_target_check.h"
#include "outputs/ts_chunker.h"
#include "tests/writers/media_frames.h"

namespace {

const encoded_stream& h264()
{
    static encoded_stream s = encode_video("libx264", 30, 10);
    return s;
}

const encoded_stream& aac_adts()
{
    static encoded_stream s = [] {
        encoded_stream a = encode_audio("aac", 1.2);
        add_adts_headers(a);
        return a;
    }();
    return s;
}

// A UDP socket on the loopback that collects what the outputs send.
class udp_receiver {
public:
    udp_receiver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~udp_receiver() { close(fd_); }
    int port() const { return port_; }
    // Every datagram waiting now (waits up to 200 ms for the first).
    std::vector<std::vector<uint8_t>> take()
    {
        std::vector<std::vector<uint8_t>> out;
        pollfd p{fd_, POLLIN, 0};
        int wait = 200;
        while (poll(&p, 1, wait) > 0) {
            std::vector<uint8_t> b(65536);
            ssize_t n = recv(fd_, b.data(), b.size(), 0);
            if (n < 0)
                break;
            b.resize(size_t(n));
            out.push_back(std::move(b));
            wait = 0;
        }
        return out;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class manager_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        quiet_output_settings();
        flv_splitter_reset_all();
        ts_chunker_reset_all();
        for (auto& g : g_group_config)
            for (auto& st : g.stream) {
                st.venc_codec = 96;
                st.venc_width = 160;
                st.venc_height = 96;
                st.venc_framerate = 25;
                st.venc_bitrate = 400;
            }
        g_group_config[0].ai_samplerate = 48000;
        recorder.clear();
    }
    void TearDown() override { manager.stop_all(); }

    stream_config& stream0() { return g_group_config[0].stream[0]; }
    // Stream 0's multicast output towards rx, carrying format.
    void multicast_to(const udp_receiver& rx, uint32_t format)
    {
        stream0().multicast_enable = 1;
        stream0().multicast_ip = "127.0.0.1";
        stream0().multicast_port = uint32_t(rx.port());
        g_system_config.rtp_multicast = format;
    }

    // The test video as the pump hands it on: parameter sets alone before each key
    // unit, with the group's audio in time order.
    void feed(int stream, bool audio = true, size_t frames = SIZE_MAX)
    {
        const int64_t base = 9000000000;
        const auto& vf = h264().frames;
        const auto& af = aac_adts().frames;
        size_t a = 0;
        for (size_t v = 0; v < vf.size() && v < frames; ++v) {
            while (audio && a < af.size() && af[a].pts_us < vf[v].pts_us) {
                manager.push_aac_audio(stream / 4, af[a].data.data(), int(af[a].data.size()), base + af[a].pts_us);
                ++a;
            }
            const auto& f = vf[v];
            if (f.key) {
                const auto& ps = h264().extradata;
                manager.push_video(stream, coded_frame{frame_parameter_sets, payload_h264, ps.data(), int(ps.size()),
                                                       base + f.pts_us});
            }
            manager.push_video(stream, coded_frame{f.key ? frame_key : frame_other, payload_h264, f.data.data(),
                                                   int(f.data.size()), base + f.pts_us});
        }
    }

    muxer_manager& manager = muxer_manager::instance();
    carrier_recorder recorder;
};

TEST_F(manager_test, outputs_open_lazily_and_close_with_the_stream)
{
    stream0().http_ts_enable = 1;
    stream0().http_flv_enable = 1;
    stream0().http_hls_enable = 1;
    g_system_config.hls_splitter_time = 0;  // every parameter-set unit cuts
    manager.start_all();
    EXPECT_FALSE(manager.ts_slot(0).is_open());
    EXPECT_TRUE(manager.running(0));
    feed(0);
    EXPECT_TRUE(manager.ts_slot(0).is_open());
    EXPECT_TRUE(manager.flv_slot(0).is_open());
    EXPECT_FALSE(manager.rtp_video_slot(0).is_open());
    EXPECT_FALSE(recorder.take(carrier_unit::ts_chunk, 0).empty());
    EXPECT_EQ(recorder.take(carrier_unit::flv_unit, 0).front().flag, 3);
    // Three key units: two cuts (the first parameter-set unit only starts the time).
    auto segments = recorder.take(carrier_unit::hls_segment, 0);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_GT(segments[0].bytes.size(), 188u);
    EXPECT_EQ(segments[0].bytes.size() % 188, 0u);
    EXPECT_EQ(segments[1].sequence, segments[0].sequence + 1);
    EXPECT_EQ(segments[0].duration_ms, 400u);

    manager.stop_group(0);
    EXPECT_FALSE(manager.running(0));
    EXPECT_FALSE(manager.ts_slot(0).is_open());
    EXPECT_FALSE(manager.flv_slot(0).is_open());
    // The rebuild of the group starts them again; they open at the next key unit.
    manager.start_group(0);
    feed(0, true, 1);
    EXPECT_TRUE(manager.ts_slot(0).is_open());
}

TEST_F(manager_test, an_output_that_cannot_open_leaves_the_others_running)
{
    stream0().http_ts_enable = 1;
    stream0().http_flv_enable = 1;
    stream0().venc_ts_transport_stream_id = 0;  // out of the TS writer's range: the open fails
    manager.start_all();
    testing::internal::CaptureStdout();
    feed(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("muxer 0,type:0,url: open failed.\n"), std::string::npos) << out;
    EXPECT_FALSE(manager.ts_slot(0).is_open());
    EXPECT_TRUE(recorder.take(carrier_unit::ts_chunk).empty());
    EXPECT_GT(recorder.take(carrier_unit::flv_unit, 0).size(), 30u);
}

TEST_F(manager_test, ts_chunks_reach_the_udp_destination)
{
    udp_receiver rx;
    stream0().http_ts_enable = 1;
    multicast_to(rx, 0);
    manager.start_all();
    feed(0, true, 12);
    auto datagrams = rx.take();
    auto chunks = recorder.take(carrier_unit::ts_chunk, 0);
    ASSERT_FALSE(datagrams.empty());
    ASSERT_EQ(datagrams.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(datagrams[i], chunks[i].bytes);
}

TEST_F(manager_test, rtp_multicast_sends_rtp_and_keeps_rtcp_back)
{
    udp_receiver rx;
    multicast_to(rx, 1);
    manager.start_all();
    std::vector<uint8_t> rtp = {0x80, 0x21, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x47};
    std::vector<uint8_t> rtcp = {0x80, 0xC8, 0, 6, 0, 0, 0, 1};
    manager.push_rtp_packet(0, rtcp.data(), int(rtcp.size()));
    manager.push_rtp_packet(0, rtp.data(), int(rtp.size()));
    auto got = rx.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], rtp);
    // TS chunks of the stream go through the TS-over-RTP output (opened at the chunk).
    std::vector<uint8_t> chunk(1316, 0x47);
    manager.push_ts(0, chunk.data(), int(chunk.size()));
    got = rx.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 12 + 1316u);
    EXPECT_EQ(got[0][1] & 0x7F, 33);
    // The private stream's fragments go out only with rtp_multicast 3.
    manager.push_private_udp(0, chunk.data(), 100);
    EXPECT_TRUE(rx.take().empty());
    g_system_config.rtp_multicast = 3;
    manager.push_private_udp(0, chunk.data(), 100);
    EXPECT_EQ(rx.take().size(), 1u);
}

// The group of an RTP multicast output hears one sender through restarts of the
// stream (each opens a new MPEG-TS-over-RTP muxer with its own SSRC, sequence
// numbers and time origin): one SSRC, sequence numbers on by one, time going on.
TEST_F(manager_test, rtp_multicast_keeps_one_sender_through_restarts)
{
    udp_receiver rx;
    multicast_to(rx, 1);
    std::vector<uint8_t> chunk(1316, 0x47);
    std::vector<std::vector<uint8_t>> got;
    for (int run = 0; run < 3; ++run) {
        manager.start_all();
        for (int i = 0; i < 4; ++i)
            manager.push_ts(0, chunk.data(), int(chunk.size()));
        for (auto& p : rx.take())
            got.push_back(p);
        manager.stop_all();
    }
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(rtp_ssrc_of(got[i].data()), rtp_ssrc_of(got[0].data())) << i;
        EXPECT_EQ(uint16_t(rtp_seq_of(got[i].data()) - rtp_seq_of(got[i - 1].data())), 1) << i;
        EXPECT_GT(int32_t(rtp_time_of(got[i].data()) - rtp_time_of(got[i - 1].data())), 0) << i;
    }
}

TEST_F(manager_test, ts_over_rtsp_replaces_the_rtp_video_and_audio_outputs)
{
    stream0().rtsp_enable = 1;
    stream0().http_ts_enable = 1;
    g_system_config.ts_over_rtsp = 1;
    manager.start_all();
    feed(0, true, 12);
    EXPECT_FALSE(manager.rtp_video_slot(0).is_open());
    EXPECT_FALSE(manager.rtp_audio_slot(0).is_open());
    EXPECT_TRUE(manager.rtp_ts_slot(0).is_open());
    EXPECT_TRUE(recorder.take(carrier_unit::rtsp_video).empty());
    EXPECT_FALSE(recorder.take(carrier_unit::rtp_ts_packet, 0).empty());
}

TEST_F(manager_test, rtsp_outputs_open_together_and_carry_their_tracks)
{
    stream0().rtsp_enable = 1;
    g_system_config.ts_over_rtsp = 0;
    manager.start_all();
    feed(0);
    EXPECT_TRUE(manager.rtp_video_slot(0).is_open());
    EXPECT_TRUE(manager.rtp_audio_slot(0).is_open());
    EXPECT_FALSE(recorder.take(carrier_unit::rtsp_video, 0).empty());
    EXPECT_FALSE(recorder.take(carrier_unit::rtsp_audio, 0).empty());
}

struct udp_case {
    const char* ip;
    bool destination;
    bool broadcast;
};

TEST_F(manager_test, udp_destination_from_the_multicast_address)
{
    const udp_case cases[] = {
        {"239.1.1.1", true, false},     // joins the group
        {"224.0.0.251", true, true},    // local control block: broadcast allowed instead
        {"192.168.1.255", true, true},
        {"not an address", false, false},
        {"239.1.1", false, false},
        {"", false, false},
    };
    g_system_config.rtp_multicast = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        stream0().multicast_enable = 1;
        stream0().multicast_ip = c.ip;
        testing::internal::CaptureStdout();
        manager.start_all();
        std::string out = testing::internal::GetCapturedStdout();
        const udp_target& t = manager.udp(0);
        EXPECT_GE(t.socket, 1);
        EXPECT_EQ(t.address != 0, c.destination);
        if (c.destination) {
            int on = 0;
            socklen_t len = sizeof on;
            ASSERT_EQ(getsockopt(t.socket, SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
            EXPECT_EQ(on != 0, c.broadcast);
            EXPECT_EQ(ntohs(uint16_t(t.port)), stream0().multicast_port);
        } else {
            EXPECT_NE(out.find("is not an IPv4 address"), std::string::npos) << out;
        }
        manager.stop_all();
        EXPECT_EQ(manager.udp(0).socket, -1);
    }
}

TEST_F(manager_test, worker_queues_are_bounded_and_fill_only_while_their_worker_runs)
{
    // No reachability test registered: the push worker waits, its queue fills.
    register_push_target_check(nullptr);
    stream0().rtmp_enable = 1;
    stream0().http_flv_enable = 1;
    manager.start_all();
    EXPECT_EQ(manager.rtmp_status(0), -1);
    EXPECT_EQ(manager.push_params(0).url, "rtmp://127.0.0.1/live" + stream0().rtmp_uri);
    const auto& f = h264().frames[1];
    for (int i = 0; i < 600; ++i)
        manager.push_video(0, coded_frame{frame_other, payload_h264, f.data.data(), int(f.data.size()), 1000 + i});
    EXPECT_EQ(manager.rtmp_queue_size(0), 500u);
    manager.stop_all();
    EXPECT_EQ(manager.rtmp_queue_size(0), 0u);
    // Stopped: nothing is queued for a worker that does not run.
    manager.push_video(0, coded_frame{frame_other, payload_h264, f.data.data(), int(f.data.size()), 5000});
    EXPECT_EQ(manager.rtmp_queue_size(0), 0u);

    stream0().rtmp_enable = 0;
    stream0().rtmp_publish_enable = 1;
    stream0().rtmp_publish_uri = "RTSP://192.168.1.1/live";
    stream0().srt_publish_enable = 1;
    stream0().srt_publish_uri = "srt://192.168.1.1:9";
    stream0().hls_publish_enable = 1;
    stream0().hls_publish_uri = "http://192.168.1.1/not-https";
    manager.start_all();
    EXPECT_EQ(manager.push_params(0).url, "RTSP://192.168.1.1/live");
    EXPECT_EQ(manager.push_params(0).output, output_rtsp_push);
    // The SRT and HLS workers cannot reach their targets: they take at most an item
    // at a time while the rest waits within the limits.
    std::vector<uint8_t> chunk(1316, 0x47);
    for (int i = 0; i < 400; ++i)
        manager.push_ts(0, chunk.data(), int(chunk.size()));
    EXPECT_LE(manager.srt_queue_size(0), 300u);
    EXPECT_GE(manager.srt_queue_size(0), 290u);
    for (int i = 0; i < 40; ++i)
        ts_chunker_write(0, nullptr, 1000);
    EXPECT_LE(manager.hls_queue_size(0), 30u);
    EXPECT_GE(manager.hls_queue_size(0), 29u);
    EXPECT_EQ(manager.srt_publish_status(0), -1);
    manager.stop_all();
    EXPECT_EQ(manager.hls_queue_size(0), 0u);
    EXPECT_EQ(manager.srt_queue_size(0), 0u);
    manager.push_ts(0, chunk.data(), int(chunk.size()));
    EXPECT_EQ(manager.srt_queue_size(0), 0u);
}

TEST_F(manager_test, a_worker_writing_a_slot_never_races_its_close_and_reopen)
{
    // As the push worker writes its slot while the main thread stops and starts
    // the stream: the slot's mutex keeps the real muxer whole (run under ASan).
    stream0().http_flv_enable = 1;
    manager.start_all();
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread worker([&] {
        const auto& vf = h264().frames;
        const auto& ps = h264().extradata;
        int64_t t = 1000000;
        while (!stop) {
            for (const auto& f : vf) {
                t += 40000;
                if (f.key)
                    manager.flv_slot(0).write_video(coded_frame{frame_parameter_sets, payload_h264, ps.data(), int(ps.size()), t});
                manager.flv_slot(0).write_video(
                    coded_frame{f.key ? frame_key : frame_other, payload_h264, f.data.data(), int(f.data.size()), t});
            }
            ++passes;
        }
    });
    // On a loaded machine the worker may start late: the cycles go on until it has
    // written through several of them (or a generous deadline passes).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; (i < 50 || passes < 3) && std::chrono::steady_clock::now() < deadline; ++i) {
        manager.stop_stream(0, 0);
        manager.start_stream(0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The slot is open again: the worker's frames come out of it.
    const bool carried_flv = recorder.wait_until(
        [](const std::vector<carried>& events) {
            for (const carried& e : events)
                if (e.unit == carrier_unit::flv_unit && e.stream == 0)
                    return true;
            return false;
        },
        60000);
    stop = true;
    worker.join();
    EXPECT_GE(passes, 3);
    EXPECT_TRUE(carried_flv);
}

TEST_F(manager_test, settings_passes_while_the_pump_pushes_leave_the_outputs_flowing)
{
    // As the web thread validates the settings after every change while the stream
    // pump reads the output switches of each frame: the switches are atomic words,
    // so ThreadSanitizer (the build with ENCODERD_TSAN) sees no race here.
    stream0().http_flv_enable = 1;
    manager.start_all();
    std::atomic<bool> stop{false};
    std::atomic<int> feeds{0};
    std::thread pump([&] {
        while (!stop) {
            feed(0, false);
            ++feeds;
        }
    });
    for (int passes = 0; passes < 20 || feeds < 2; ++passes)
        validate_config();
    stop = true;
    pump.join();
    EXPECT_EQ(uint32_t(stream0().http_flv_enable), 1u);
    EXPECT_FALSE(recorder.take(carrier_unit::flv_unit, 0).empty());
}

// Probes, at each unit that the outputs hand on, whether a slot of its stream is
// locked: from a thread of its own, since the slots' mutexes are recursive.
std::atomic<int> units_probed[int(carrier_unit::ts_live) + 1];
std::atomic<int> units_under_a_slot_lock{0};

void probe_slot_locks(const carrier_event& e)
{
    if (e.stream < 0 || e.stream >= muxer_manager::stream_count)
        return;
    muxer_manager& m = muxer_manager::instance();
    bool locked = false;
    std::thread([&] {
        const int s = e.stream;
        locked = m.ts_slot(s).locked_elsewhere() || m.hls_slot(s).locked_elsewhere() ||
                 m.flv_slot(s).locked_elsewhere() || m.rtp_video_slot(s).locked_elsewhere() ||
                 m.rtp_audio_slot(s).locked_elsewhere() || m.rtp_ts_slot(s).locked_elsewhere();
    }).join();
    ++units_probed[int(e.unit)];
    if (locked)
        ++units_under_a_slot_lock;
}

struct hand_on_case {
    const char* outputs;
    bool http_ts, http_hls, http_flv, rtsp, multicast;
    uint32_t rtp_multicast, ts_over_rtsp;
    std::vector<carrier_unit> units;
};

TEST_F(manager_test, muxed_bytes_go_on_to_other_outputs_after_the_slot_lock_is_released)
{
    const hand_on_case cases[] = {
        {"HTTP-TS, HLS, FLV and RTSP", true, true, true, true, false, 0, 0,
         {carrier_unit::ts_live, carrier_unit::ts_chunk, carrier_unit::hls_segment, carrier_unit::flv_unit,
          carrier_unit::rtsp_video, carrier_unit::rtsp_audio}},
        // TS chunks through the TS-over-RTP output to the UDP destination.
        {"TS over RTP multicast", true, false, false, false, true, 1, 0,
         {carrier_unit::ts_chunk, carrier_unit::rtp_ts_packet}},
        {"TS over RTSP", true, false, false, true, false, 0, 1, {carrier_unit::ts_chunk, carrier_unit::rtp_ts_packet}},
    };
    udp_receiver rx;
    g_system_config.hls_splitter_time = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputs);
        stream0().http_ts_enable = c.http_ts;
        stream0().http_hls_enable = c.http_hls;
        stream0().http_flv_enable = c.http_flv;
        stream0().rtsp_enable = c.rtsp;
        stream0().multicast_enable = c.multicast;
        stream0().multicast_ip = "127.0.0.1";
        stream0().multicast_port = uint32_t(rx.port());
        g_system_config.rtp_multicast = c.rtp_multicast;
        g_system_config.ts_over_rtsp = c.ts_over_rtsp;
        for (auto& n : units_probed)
            n = 0;
        units_under_a_slot_lock = 0;
        set_carrier_tap(probe_slot_locks);
        manager.start_all();
        feed(0, true, 12);
        // A closing muxer's last bytes go on after the lock as well.
        manager.stop_all();
        set_carrier_tap(nullptr);
        for (carrier_unit unit : c.units)
            EXPECT_GT(units_probed[int(unit)], 0) << int(unit);
        EXPECT_EQ(units_under_a_slot_lock, 0);
        if (c.multicast) {
            EXPECT_FALSE(rx.take().empty());
        }
    }
}

TEST_F(manager_test, flv_outputs_of_mp2_groups_carry_the_companion_aac)
{
    g_group_config[1].aenc_codec = 6;
    g_group_config[1].rtsp_g711 = 1;
    g_group_config[1].rtsp_g711_mu = 1;
    g_group_config[1].rtsp_g711_8k = 0;
    g_group_config[1].aenc_samplerate = 16000;
    manager.start_all();
    EXPECT_EQ(manager.ts_slot(4).audio_codec(), 6);
    EXPECT_EQ(manager.flv_slot(4).audio_codec(), 1);
    EXPECT_EQ(manager.push_params(4).audio_codec, 1);
    EXPECT_EQ(manager.rtp_audio_slot(4).audio_codec(), 9);
    // The group has no agent: the library reports none until one is started.
    EXPECT_EQ(manager.gb28181_publish_status(1), -1);
    EXPECT_EQ(manager.start_gb28181(1), 0);
    // Started, but no platform has accepted it: not registered.
    EXPECT_EQ(manager.gb28181_publish_status(1), 0);
    EXPECT_EQ(manager.start_gb28181(4), -1);
}

} // namespace
