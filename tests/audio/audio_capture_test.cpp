// Audio capture set-up on the software media platform: which device channel
// feeds which PCM channel on each board, failures with their messages, and the
// whole audio road from capture to decoded files with each channel's own tone.
#include "audio_test_support.h"

#include "core/settings.h"
#include "media/audio_capture.h"
#include "media/audio_dispatch.h"
#include "media/audio_encoder.h"
#include "media/audio_pairing.h"
#include "core/shared_buffer.h"
#include "media/g711.h"
#include "platform/mpp/mpp_audio.h"
#include "platform/mpp/mpp_clock.h"

#include <gtest/gtest.h>

#include <ostream>
#include <poll.h>

#include <cmath>
#include <map>

namespace {

// Brings the process-wide state these tests share to a known start: default settings, a
// hand-driven clock, a freshly reset audio platform and board 0. A test calls StartAi for a group,
// then StartAenc, then moves the clock forward so that frames fall due. Without an
// mpp_clock_advance_us call no time passes, which makes the number of waiting frames repeatable.
// Group g owns PCM channels 2g (left) and 2g+1 (right) throughout.
class Capture : public ::testing::Test {
protected:
    void SetUp() override
    {
        default_config();
        mpp_clock_set_manual(true);
        mpp_audio_reset();
        audio_board_force(0);
    }
    void TearDown() override
    {
        // Stops all four groups whether or not the test started them, so a test that left early at
        // a failed ASSERT hands nothing on. Encoders stop before the inputs that feed them, and
        // the platform is reset after both.
        for (int g = 0; g < 4; ++g) {
            StopAenc(g, g_system_config);
            StopAi(g);
        }
        mpp_audio_reset();
        audio_board_force(-1);
        mpp_clock_set_manual(false);
    }

    // Runs the function and returns what it printed. The first flush keeps earlier buffered text
    // out of the capture, the second pushes the function's own text into it. As the parameter is a
    // plain function pointer, a lambda passed here cannot capture variables.
    std::string captured(void (*run)())
    {
        fflush(stdout);
        testing::internal::CaptureStdout();
        run();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

struct binding {
    int dev;
    int chn;
};

// Asks the platform, not the settings, which device channel feeds each of the eight PCM channels.
// An unbound channel gets no entry, so comparing the whole map with an expected one also proves
// that nothing else is bound.
std::map<int, binding> bindings()
{
    std::map<int, binding> out;
    for (int pcm = 0; pcm < 8; ++pcm) {
        AUDIO_DEV dev;
        AI_CHN chn;
        if (mpp_audio_binding(pcm, &dev, &chn))
            out[pcm] = {dev, chn};
    }
    return out;
}

// Needed by the comparison of two binding maps, as std::map compares its values with ==.
bool operator==(const binding& a, const binding& b) { return a.dev == b.dev && a.chn == b.chn; }

// Groups 0 and 1 share the eight-channel device 2, while group 2 has device 1 and group 3 device
// 0. The sharing shows in the results: group 0's codec decides the frame length, and group 0's
// stops act on group 1 as well.
TEST_F(Capture, PlainBoardMapping)
{
    // Group 0 alone gets codec 10, so a 960-sample frame found on another group must have come
    // from group 0's setting.
    g_group_config[0].aenc_codec = 10;
    // The bindings expected for group 2 are the same as in the tone test further down, which
    // leaves this setting at its default.
    g_group_config[2].aenc_input = 1;
    for (int g = 0; g < 4; ++g)
        ASSERT_EQ(StartAi(g, 48000, 0, g_group_config[g].aenc_codec), 0);
    struct device_case {
        int dev;
        uint32_t channels, mode, frame;
    };
    // The device frame follows the codec given to StartAi: 960 samples on device 2, started first
    // with group 0's codec 10, and 1024 on devices 1 and 0. Group 1 starts device 2 again with its
    // own codec and the 960 stays.
    for (const device_case& d : {device_case{2, 8, AIO_MODE_I2S_SLAVE, 960}, device_case{1, 2, AIO_MODE_I2S_MASTER, 1024},
                                 device_case{0, 2, AIO_MODE_I2S_SLAVE, 1024}}) {
        AIO_ATTR_S attr;
        ASSERT_EQ(HI_MPI_AI_GetPubAttr(d.dev, &attr), 0) << d.dev;
        EXPECT_TRUE(mpp_audio_dev_enabled(d.dev));
        EXPECT_EQ(attr.u32ChnCnt, d.channels) << d.dev;
        EXPECT_EQ(uint32_t(attr.enWorkmode), d.mode) << d.dev;
        EXPECT_EQ(attr.u32PtNumPerFrm, d.frame) << d.dev;
        EXPECT_EQ(attr.enSamplerate, 48000u);
        EXPECT_EQ(attr.u32ClkChnCnt, d.channels);
    }
    for (int g = 0; g < 4; ++g)
        ASSERT_EQ(StartAenc(g, g_system_config), 0);
    const std::map<int, binding> expected = {{0, {2, 4}}, {1, {2, 5}}, {2, {2, 6}}, {3, {2, 7}},
                                             {4, {1, 0}}, {5, {1, 1}}, {6, {0, 0}}, {7, {0, 1}}};
    EXPECT_EQ(bindings(), expected);
    for (int pcm = 0; pcm < 8; ++pcm) {
        AENC_CHN_ATTR_S attr;
        ASSERT_TRUE(mpp_audio_aenc_attr(pcm, &attr));
        EXPECT_EQ(attr.u32PtNumPerFrm, 960u) << "group 0's codec sets every group's frame";
        EXPECT_EQ(attr.enType, PT_LPCM);
    }
    // Both sides of a device carry the same time stamps.
    mpp_clock_advance_us(100000);
    // The 100 ms just passed hold several frames of 960 samples (20 ms each), so a zero timeout
    // still finds one on both sides. Each frame taken is given back with ReleaseStream.
    for (int pair = 0; pair < 4; ++pair) {
        AUDIO_STREAM_S l, r;
        ASSERT_EQ(HI_MPI_AENC_GetStream(2 * pair, &l, 0), 0);
        ASSERT_EQ(HI_MPI_AENC_GetStream(2 * pair + 1, &r, 0), 0);
        EXPECT_EQ(l.u64TimeStamp, r.u64TimeStamp);
        HI_MPI_AENC_ReleaseStream(2 * pair, &l);
        HI_MPI_AENC_ReleaseStream(2 * pair + 1, &r);
    }
    // Group 0's stop takes group 1's channels with it.
    StopAenc(0, g_system_config);
    // Channels 0 to 3 must be gone and 4 to 7 still there, although StopAenc was called for group
    // 0 alone.
    for (int pcm = 0; pcm < 8; ++pcm)
        EXPECT_EQ(mpp_audio_aenc_exists(pcm), pcm >= 4) << pcm;
    // Group 0's stop switches device 2 off even though group 1 was started on it and has not been
    // stopped.
    StopAi(0);
    EXPECT_FALSE(mpp_audio_dev_enabled(2));
}

// On board 1 the four groups use devices 2 and 0, and device 1 stays off. Group 0's StartAenc goes
// on binding past its own pair: channels 0 to 3 succeed, the next bind fails, and that error
// becomes the return value.
TEST_F(Capture, FpgaBoardMapping)
{
    audio_board_force(1);
    g_group_config[1].aenc_input = 1;
    g_group_config[2].aenc_input = 1;
    for (int g = 0; g < 4; ++g)
        ASSERT_EQ(StartAi(g, 0, 0, 0), 0);
    EXPECT_TRUE(mpp_audio_dev_enabled(2));
    EXPECT_TRUE(mpp_audio_dev_enabled(0));
    EXPECT_FALSE(mpp_audio_dev_enabled(1));
    const std::string out = captured([] { EXPECT_EQ(StartAenc(0, g_system_config), HI_ERR_AI_INVALID_CHNID); });
    // The text and the platform are checked separately because their numbers differ for channels 2
    // and 3: the lines print Ai(0,2) and Ai(0,3), the binding table below holds channels 6 and 7
    // of device 0.
    EXPECT_NE(out.find("Ai(2,0) bind to AencChn:0 ok!\nAi(2,1) bind to AencChn:1 ok!\n"
                       "Ai(0,2) bind to AencChn:2 ok!\nAi(0,3) bind to AencChn:3 ok!\n"
                       "HI35XXX_COMM_AUDIO_AencBindAi failed with 0xa0158002\n"),
              std::string::npos)
        << out;
    const std::map<int, binding> expected = {{0, {2, 0}}, {1, {2, 1}}, {2, {0, 6}}, {3, {0, 7}}};
    EXPECT_EQ(bindings(), expected); // device 0 has no channel 8: the rest stay unbound
    EXPECT_EQ(StartAenc(1, g_system_config), 0);
    EXPECT_FALSE(mpp_audio_aenc_exists(8));
}

// One platform call made to fail, with the result and text that must follow. With at_aenc false
// the failure hits StartAi; with true StartAi first succeeds and StartAenc meets it. A null
// message means there is no second line to look for.
struct fault_case {
    const char* name;
    mpp_audio_op op;
    int group;
    bool at_aenc;
    int expected;
    const char* messages[2];
};

// Names the case in test listings.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class CaptureFaults : public Capture, public ::testing::WithParamInterface<fault_case> {};

TEST_P(CaptureFaults, PrintAndReturn)
{
    const fault_case& c = GetParam();
    if (c.at_aenc) {
        ASSERT_EQ(StartAi(c.group, 48000, 0, 0), 0);
    }
    // Injected after the preparing StartAi, so that the call under test is the one to meet it. The
    // code is negative as an int32_t, yet the messages print its bits in hex as 0xa0151234.
    mpp_audio_inject_failure(c.op, int32_t(0xA0151234));
    fflush(stdout);
    // The capture is written out here because captured() takes no lambda that captures, and this
    // call depends on the case.
    testing::internal::CaptureStdout();
    const int r = c.at_aenc ? StartAenc(c.group, g_system_config) : StartAi(c.group, 48000, 0, 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.expected);
    for (const char* m : c.messages)
        if (m) {
            EXPECT_NE(out.find(m), std::string::npos) << m << "\nin:\n" << out;
        }
}

// The numbers in the texts follow from the group: group 3 names device 0, group 0 device 2, group
// 2 device 1, and group 2's first encoder channel is 2 * 2 = 4. A failed bind returns the
// platform's code itself, the other failures return -1.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureFaults,
    ::testing::Values(
        fault_case{"set_attr", mpp_audio_op::ai_set_pub_attr, 3, false, -1,
                   {"HI35XXX_COMM_AUDIO_StartAi: HI_MPI_AI_SetPubAttr(0) failed with 0xa0151234\n",
                    "HI35XXX_COMM_AUDIO_StartAi(0) failed with 0xa0151234\n"}},
        fault_case{"enable", mpp_audio_op::ai_enable, 0, false, -1,
                   {"HI35XXX_COMM_AUDIO_StartAi: HI_MPI_AI_Enable(2) failed with 0xa0151234\n",
                    "HI35XXX_COMM_AUDIO_StartAi(2) failed with 0xa0151234\n"}},
        fault_case{"enable_chn", mpp_audio_op::ai_enable_chn, 2, false, -1,
                   {"HI35XXX_COMM_AUDIO_StartAi: HI_MPI_AI_EnableChn(1,0) failed with 0xa0151234\n", nullptr}},
        fault_case{"create_chn", mpp_audio_op::aenc_create_chn, 2, true, -1,
                   {"HI35XXX_COMM_AUDIO_StartAenc: HI_MPI_AENC_CreateChn(4) failed with 0xa0151234!\n",
                    "HI35XXX_COMM_AUDIO_StartAenc failed with 0xa0151234\n"}},
        fault_case{"bind", mpp_audio_op::bind, 3, true, int(0xA0151234),
                   {"HI35XXX_COMM_AUDIO_AencBindAi failed with 0xa0151234\n", nullptr}}),
    [](const auto& info) { return std::string(info.param.name); });

// Device 2 fails to enable in group 0's start. Group 1's start then returns 0 but does not bring
// the shared device up, so after 200 ms, time for nine 1024-sample frames at 48 kHz, channels 0 to
// 3 are all still empty.
TEST_F(Capture, Group0FailureSilencesGroup1)
{
    mpp_audio_inject_failure(mpp_audio_op::ai_enable, int32_t(0xA0151234));
    EXPECT_EQ(StartAi(0, 48000, 0, 0), -1);
    EXPECT_EQ(StartAi(1, 48000, 0, 0), 0);
    StartAenc(0, g_system_config);
    mpp_clock_advance_us(200000);
    for (int pcm = 0; pcm < 4; ++pcm) {
        AUDIO_STREAM_S s;
        EXPECT_EQ(HI_MPI_AENC_GetStream(pcm, &s, 0), HI_ERR_AENC_BUF_EMPTY) << pcm;
    }
}

// Root mean square, summed in double because squares of 16-bit samples soon overflow an int. An
// empty vector gives 0, the same as silence, so a caller expecting silence must check the size
// too.
double rms(const std::vector<int16_t>& s)
{
    double sum = 0;
    for (int16_t v : s)
        sum += double(v) * v;
    return std::sqrt(sum / double(s.empty() ? 1 : s.size()));
}

// Drives the audio road as the stream pump does: every readable PCM descriptor
// is taken with SaveAudioStream.
void pump_audio(int64_t duration_us)
{
    // A step of 5 ms is 240 samples at 48 kHz, well under a 960- or 1024-sample frame, so the
    // channels are drained long before many frames pile up.
    for (int64_t t = 0; t < duration_us; t += 5000) {
        mpp_clock_advance_us(5000);
        mpp_audio_poll();
        for (int pcm = 0; pcm < 8; ++pcm) {
            pollfd p{HI_MPI_AENC_GetFd(pcm), POLLIN, 0};
            // The zero timeout keeps poll from blocking, and the loop goes on until the descriptor
            // is no longer readable, so several waiting frames are taken in one step. A negative
            // descriptor skips the channel.
            while (p.fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
                SaveAudioStream(pcm);
                p.revents = 0;
            }
        }
    }
}

// Every device channel plays a tone of its own, so the strongest tone in a decoded file tells
// which input it came from. A swapped pair or a wrong device shows up as another channel's
// frequency.
TEST_F(Capture, EachChannelKeepsItsOwnToneThroughTheRoad)
{
    g711_init();
    for (int g = 0; g < 4; ++g) {
        g_group_config[g].aenc_codec = 6;
        g_group_config[g].aenc_bitrate = 192000;
        g_group_config[g].rtsp_g711_8k = 1;
    }
    // Raised for group 2 alone, which leaves group 3 as the reference for the loudness ratio at
    // the end.
    g_group_config[2].digital_vol = 10;
    sink_start();
    for (int g = 0; g < 4; ++g) {
        g711_channel_init(g, 48000, 48000);
        ASSERT_EQ(StartAi(g, 48000, 0, 6), 0);
        ASSERT_EQ(StartAenc(g, g_system_config), 0);
    }
    open_audio_encoders();
    pump_audio(2000000);
    // The encoders close before the sink stops, so that frames they give out while closing are
    // still collected.
    close_audio_encoders();
    sink_stop();

    // The candidates are the tones of all device channels, not just the bound ones, so a wrong
    // route is recognised for what it is.
    std::vector<double> tones;
    for (int dev = 0; dev < AI_DEV_COUNT; ++dev)
        for (int chn = 0; chn < AI_CHN_COUNT; ++chn)
            tones.push_back(mpp_audio_tone_hz(dev, chn));
    const binding sources[4][2] = {{{2, 4}, {2, 5}}, {{2, 6}, {2, 7}}, {{1, 0}, {1, 1}}, {{0, 0}, {0, 1}}};
    std::vector<double> g711_rms(4);
    for (int g = 0; g < 4; ++g) {
        const std::string path = temp_path("road_g" + std::to_string(g) + ".mp2");
        write_file(path, sink_frames(112, g));
        auto pcm = decode_audio(path, 2);
        // One second of interleaved stereo is 96000 values. Two seconds were pumped, which leaves
        // room for the delay of the encoder and for an unfinished last frame.
        ASSERT_GT(pcm.size(), 48000u * 2) << "group " << g;
        EXPECT_EQ(strongest_tone(pcm, 2, 0, 48000, tones), mpp_audio_tone_hz(sources[g][0].dev, sources[g][0].chn))
            << "left of group " << g;
        EXPECT_EQ(strongest_tone(pcm, 2, 1, 48000, tones), mpp_audio_tone_hz(sources[g][1].dev, sources[g][1].chn))
            << "right of group " << g;
        unlink(path.c_str());

        // G.711 comes from the right channel, 160 bytes per 20 ms at 8 kHz.
        auto g711 = sink_frames(110, g);
        // Two seconds in 20 ms blocks make 100 frames at most; more than 90 must arrive.
        ASSERT_GT(g711.size(), 90u);
        EXPECT_EQ(g711[0].bytes.size(), 160u);
        const std::string law = temp_path("road_g" + std::to_string(g) + ".alaw");
        write_file(law, g711);
        // Raw A-law has no header, so ffmpeg must be told the format, rate and channel count.
        std::string raw = run_capture({"ffmpeg", "-v", "error", "-f", "alaw", "-ar", "8000", "-ac", "1", "-i", law,
                                       "-f", "s16le", "-"});
        std::vector<int16_t> samples(raw.size() / 2);
        memcpy(samples.data(), raw.data(), samples.size() * 2);
        EXPECT_EQ(strongest_tone(samples, 1, 0, 8000, tones), mpp_audio_tone_hz(sources[g][1].dev, sources[g][1].chn))
            << "G.711 of group " << g;
        g711_rms[size_t(g)] = rms(samples);
        unlink(law.c_str());
    }
    // digital_vol 10 doubles group 2's samples; group 3 carries the same amplitude.
    EXPECT_NEAR(g711_rms[2] / g711_rms[3], 2.0, 0.1);
}

} // namespace

namespace {

std::vector<std::pair<int, int16_t>> pair_samples; // group, first left sample

// Keeps the first left sample, enough to tell silence from the constant 4000 that the test feeds.
// The left block must hold at least one sample.
void record_pair(int group, const orla::shared_buffer& left, const orla::shared_buffer& right)
{
    pair_samples.push_back({group, reinterpret_cast<const int16_t*>(left.buf->data)[0]});
}

// Feeds frames straight into wrap_audio_frame, without device or clock, to see what the settings
// let through to G.711 and to the encoders. The last part goes back to the platform for a failed
// take.
TEST_F(Capture, RoadSwitchesAndFailedTake)
{
    g711_init();
    sink_start();
    reset_audio_pairing();
    set_audio_pair_observer(record_pair);
    g_group_config[2].aenc_input = 1;
    g_group_config[2].rtsp_g711_8k = 1;
    // At 8000 Hz in and out, the 160 samples fed per call are exactly 20 ms, which matches the
    // 20000 us between the time stamps.
    g711_channel_init(2, 8000, 8000);
    std::vector<int16_t> samples(160, 4000);
    // Channels 4 and 5 are group 2's left and right. Both get the same time stamp so that they
    // form a pair, and 320 is the byte count of 160 samples.
    auto feed = [&](int64_t pts) {
        wrap_audio_frame(4, reinterpret_cast<const uint8_t*>(samples.data()), 320, uint64_t(pts));
        wrap_audio_frame(5, reinterpret_cast<const uint8_t*>(samples.data()), 320, uint64_t(pts));
    };
    feed(1000000);
    feed(1020000);
    // Group 2 with source 1: G.711 still hears the right side, the encoders get silence.
    EXPECT_FALSE(sink_frames(110, 2).empty());
    ASSERT_EQ(pair_samples.size(), 2u);
    EXPECT_EQ(pair_samples[0].second, 0);

    pair_samples.clear();
    // Starting the sink again empties it, so frames from the first two feeds cannot hide a leak in
    // the next two.
    sink_start();
    // The two switches are set one at a time, so each must stop both the pairs and the G.711
    // frames by itself.
    g_system_config.video_only = 1;
    feed(1040000);
    g_system_config.video_only = 0;
    g_system_config.debug_off_stream = 1;
    feed(1060000);
    g_system_config.debug_off_stream = 0;
    EXPECT_TRUE(pair_samples.empty());
    EXPECT_TRUE(sink_frames().empty());
    set_audio_pair_observer(nullptr);
    sink_stop();

    // A frame that cannot be taken is skipped with its message.
    ASSERT_EQ(StartAi(3, 48000, 0, 0), 0);
    ASSERT_EQ(StartAenc(3, g_system_config), 0);
    mpp_audio_inject_failure(mpp_audio_op::aenc_get_stream, int32_t(0xA017800E));
    fflush(stdout);
    testing::internal::CaptureStdout();
    // The failure is reported by text alone: the return value is still 0. The comparison covers
    // the whole output, so one extra line would fail it.
    EXPECT_EQ(SaveAudioStream(6), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SaveAudioStream: HI_MPI_AENC_GetStream(6), failed with 0xa017800e!\n");
}

} // namespace

namespace {

// The third argument of StartAi is the encoder's rate. The device keeps running at 48 kHz and its
// channels resample to 16 kHz; a resample rate of 0 means none is set, as after StopAi.
TEST_F(Capture, EncoderRateOtherThanInputResamplesOnTheDevice)
{
    ASSERT_EQ(StartAi(2, 48000, 16000, 0), 0);
    ASSERT_EQ(StartAenc(2, g_system_config), 0);
    EXPECT_EQ(mpp_audio_resample_rate(1, 0), 16000u);
    EXPECT_EQ(mpp_audio_resample_rate(1, 1), 16000u);
    mpp_clock_advance_us(500000);
    std::vector<int16_t> all;
    AUDIO_STREAM_S s;
    while (HI_MPI_AENC_GetStream(4, &s, 0) == 0) {
        // A 1024-sample device frame shrinks to a third, cut to whole samples: 2 * 1024 * 16000 /
        // 48000 is 682 bytes in integer arithmetic, or 341 samples.
        EXPECT_EQ(s.u32Len, 2u * 1024 * 16000 / 48000);
        const int16_t* p = reinterpret_cast<const int16_t*>(s.pStream);
        all.insert(all.end(), p, p + s.u32Len / 2);
        HI_MPI_AENC_ReleaseStream(4, &s);
    }
    ASSERT_GT(all.size(), 4000u);
    EXPECT_EQ(strongest_tone(all, 1, 0, 16000, {mpp_audio_tone_hz(1, 0), mpp_audio_tone_hz(1, 1), 1000}),
              mpp_audio_tone_hz(1, 0));
    StopAi(2);
    EXPECT_EQ(mpp_audio_resample_rate(1, 0), 0u);
}

} // namespace

namespace {

// The stand-in source's tone is one wave from the device's start: frame after frame,
// at the device's rate and at a resampled one, every sample is the sine of its time.
TEST_F(Capture, TheToneRunsOnAcrossFramesAtTheDeviceRateAndResampled)
{
    struct road {
        int group;
        uint32_t encoder_rate;  // 0: the device's
        AENC_CHN aenc;
        uint32_t rate;
        double hz;
    };
    // Rows two and three use the same group at different encoder rates, so each row must stop what
    // it started before the next begins.
    for (const road& r : {road{3, 0, 6, 48000, mpp_audio_tone_hz(0, 0)}, road{2, 16000, 4, 16000, mpp_audio_tone_hz(1, 0)},
                          road{2, 8000, 4, 8000, mpp_audio_tone_hz(1, 0)}}) {
        SCOPED_TRACE(r.rate);
        ASSERT_EQ(StartAi(r.group, 48000, r.encoder_rate, 0), 0);
        ASSERT_EQ(StartAenc(r.group, g_system_config), 0);
        size_t frames = 0, off = 0;
        for (int i = 0; i < 120; ++i) {
            // A 1024-sample frame at 48 kHz lasts 21333.3 us. Rounding up to 21334 makes every
            // step long enough for one more frame.
            mpp_clock_advance_us(21334);
            AUDIO_STREAM_S s;
            while (HI_MPI_AENC_GetStream(r.aenc, &s, 0) == 0) {
                const int16_t* p = reinterpret_cast<const int16_t*>(s.pStream);
                const size_t n = s.u32Len / 2;
                for (size_t j = 0; j < n; ++j) {
                    // The sample's place in the whole stream gives its time. At 16 kHz with 341
                    // samples per frame, sample 5 of frame 3 is number 3 * 341 + 5 = 1028, at
                    // 64.25 ms. Using the frame's own sequence number keeps the sum right even if
                    // a frame was skipped.
                    const double t = double(uint64_t(s.u32Seq) * n + j) / r.rate;
                    const long want = std::lround(mpp_audio_tone_amplitude * std::sin(2 * M_PI * r.hz * t));
                    // A difference of 1 is allowed for rounding. All worse samples are counted in
                    // off, but just the first five are printed.
                    if (std::labs(p[j] - want) > 1 && off++ < 5)
                        ADD_FAILURE() << "frame " << s.u32Seq << " sample " << j << ": " << p[j] << ", not " << want;
                }
                ++frames;
                HI_MPI_AENC_ReleaseStream(r.aenc, &s);
            }
        }
        EXPECT_GT(frames, 100u);
        EXPECT_EQ(off, 0u);
        StopAenc(r.group, g_system_config);
        StopAi(r.group);
    }
}

TEST_F(Capture, InputOffKeepsFramesComingSilent)
{
    ASSERT_EQ(StartAi(3, 48000, 0, 0), 0);
    ASSERT_EQ(StartAenc(3, g_system_config), 0);
    // Moves the clock by one frame and takes one from channel 6, group 3's left side, which device
    // 0 feeds. It returns an empty vector if no frame is waiting.
    auto take = [] {
        mpp_clock_advance_us(21334);
        AUDIO_STREAM_S s;
        std::vector<int16_t> out;
        if (HI_MPI_AENC_GetStream(6, &s, 0) == 0) {
            const int16_t* p = reinterpret_cast<const int16_t*>(s.pStream);
            out.assign(p, p + s.u32Len / 2);
            HI_MPI_AENC_ReleaseStream(6, &s);
        }
        return out;
    };
    EXPECT_GT(rms(take()), 1000);
    mpp_audio_set_input(0, false);
    auto silent = take();
    // Checked before the loudness, because rms of an empty vector is 0 as well: the frame must
    // come, and be silent.
    ASSERT_EQ(silent.size(), 1024u);
    EXPECT_EQ(rms(silent), 0);
    mpp_audio_set_input(0, true);
    EXPECT_GT(rms(take()), 1000);
}

} // namespace
