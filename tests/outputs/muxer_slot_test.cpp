// The muxer slot's life: lazy open at a parameter-set unit or JPEG picture, the
// retry countdown, dropping the muxer on failed writes, the HLS and recording
// cuts, and whole key units to the RTSP video output; with a recording muxer.
#include <gtest/gtest.h>

#include <thread>

#include "codec/aac_config.h"
#include "core/settings.h"
#include "output_test_support.h"
#include "outputs/muxer_slot.h"

namespace {

struct fake_state {
    int opens = 0, open_failures = 0, destroyed = 0, flushes = 0;
    bool fail_open = false;
    int fail_writes = 0;  // result of the next writes (0: success)
    std::vector<std::string> calls;
    muxer_params opened_with;
};
fake_state fake;

class fake_muxer : public i_muxer {
public:
    ~fake_muxer() override { ++fake.destroyed; }
    int open(const muxer_params& p) override
    {
        ++fake.opens;
        fake.opened_with = p;
        if (fake.fail_open) {
            ++fake.open_failures;
            return -1;
        }
        return 0;
    }
    int write_video(const uint8_t* data, int length, int key, int64_t) override
    {
        fake.calls.push_back("video " + std::to_string(length) + " key " + std::to_string(key) + " " +
                             std::to_string(data[4] & 0x1F));
        return fake.fail_writes;
    }
    int write_audio(const uint8_t*, int length, int64_t) override
    {
        fake.calls.push_back("audio " + std::to_string(length));
        return fake.fail_writes;
    }
    int write_data(const uint8_t*, int length) override
    {
        fake.calls.push_back("data " + std::to_string(length));
        return fake.fail_writes;
    }
    int flush() override
    {
        ++fake.flushes;
        return 0;
    }
};

std::unique_ptr<i_muxer> make_fake() { return std::make_unique<fake_muxer>(); }

// An H.264 unit of the given NAL types, each behind a 4-byte start code.
std::vector<uint8_t> unit(std::initializer_list<int> types)
{
    std::vector<uint8_t> out;
    for (int t : types) {
        out.insert(out.end(), {0, 0, 0, 1, uint8_t(0x60 | t), 0x11, 0x22, 0x33});
    }
    return out;
}

class slot_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        quiet_output_settings();
        fake = fake_state{};
        muxer_slot::set_muxer_factory(make_fake);
        params.enable = 1;
        params.id = 0;
        params.output = output_http_ts;
        params.video_codec = payload_h264;
        params.audio_codec = 0;
        params.sample_rate = 48000;
        params.channels = 2;
        slot.set_params(params);
    }
    void TearDown() override { muxer_slot::set_muxer_factory(nullptr); }

    int video(int kind, int64_t ts = 1000000)
    {
        auto u = kind == 2 ? unit({7, 8}) : kind == 1 ? unit({5}) : unit({1});
        return slot.write_video(coded_frame{frame_kind(kind), payload_h264, u.data(), int(u.size()), ts});
    }

    muxer_params params;
    muxer_slot slot;
    carrier_recorder recorder;
};

TEST_F(slot_test, opens_at_a_parameter_set_unit_without_writing_it)
{
    EXPECT_EQ(video(1), -1);
    EXPECT_EQ(video(0), -1);
    EXPECT_EQ(fake.opens, 0);
    auto ps = unit({7, 8});
    EXPECT_EQ(slot.write_video(coded_frame{frame_parameter_sets, payload_h264, ps.data(), int(ps.size()), 1000}), 0);
    EXPECT_EQ(fake.opens, 1);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(fake.opened_with.video_extradata, ps);
    EXPECT_EQ(fake.opened_with.audio_extradata, (std::vector<uint8_t>{0x11, 0x90}));
    // Further parameter sets are not written either; other units are.
    EXPECT_EQ(video(2), 0);
    EXPECT_EQ(video(1), 0);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"video 8 key 1 5"}));
    EXPECT_EQ(fake.opens, 1);
}

TEST_F(slot_test, a_failed_open_is_retried_at_the_twenty_first_opening_unit)
{
    fake.fail_open = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(video(2), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("muxer 0,type:0,url: open failed.\n"), std::string::npos) << out;
    EXPECT_EQ(fake.destroyed, 1);
    fake.fail_open = false;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(video(2), -1) << i;
    EXPECT_EQ(fake.opens, 1);
    EXPECT_EQ(video(2), 0);
    EXPECT_EQ(fake.opens, 2);
}

TEST_F(slot_test, a_failed_video_write_drops_the_muxer_which_reopens_at_the_next_parameter_sets)
{
    video(2);
    fake.fail_writes = -32;
    testing::internal::CaptureStdout();
    EXPECT_EQ(video(1), -32);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "write_video id(0), type(0), failed with -32\n");
    EXPECT_FALSE(slot.is_open());
    fake.fail_writes = 0;
    EXPECT_EQ(video(0), -1);
    EXPECT_EQ(video(2), 0);
    EXPECT_TRUE(slot.is_open());
    EXPECT_EQ(fake.opens, 2);
}

TEST_F(slot_test, audio_never_opens_and_its_failure_drops_only_an_audio_only_muxer)
{
    uint8_t frame[10] = {};
    EXPECT_EQ(slot.write_audio(frame, 10, 5), 0);
    EXPECT_EQ(fake.opens, 0);
    video(2);
    fake.fail_writes = -5;
    EXPECT_EQ(slot.write_audio(frame, 10, 5), -5);
    EXPECT_TRUE(slot.is_open());
    slot.close();
    params.audio_only = 1;
    slot.set_params(params);
    fake.fail_writes = 0;
    video(2);
    fake.fail_writes = -5;
    EXPECT_EQ(slot.write_audio(frame, 10, 5), -5);
    EXPECT_FALSE(slot.is_open());
}

TEST_F(slot_test, data_chunks_open_at_once_and_retry_at_the_next_chunk)
{
    params.output = output_rtp_ts;
    slot.set_params(params);
    uint8_t chunk[188] = {0x47};
    fake.fail_open = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(slot.write_data(chunk, 188), 0);
    EXPECT_EQ(slot.write_data(chunk, 188), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake.opens, 2);
    fake.fail_open = false;
    EXPECT_EQ(slot.write_data(chunk, 188), 0);
    fake.fail_writes = -1;
    EXPECT_EQ(slot.write_data(chunk, 188), -1);
    EXPECT_TRUE(slot.is_open());  // a failed data write keeps the muxer
    EXPECT_EQ(fake.calls.size(), 2u);
}

TEST_F(slot_test, a_disabled_slot_writes_nothing)
{
    params.enable = 0;
    slot.set_params(params);
    uint8_t b[8] = {};
    EXPECT_EQ(video(2), -1);
    EXPECT_EQ(slot.write_audio(b, 8, 1), 0);
    EXPECT_EQ(slot.write_data(b, 8), 0);
    EXPECT_EQ(fake.opens, 0);
}

TEST_F(slot_test, hls_cuts_at_parameter_sets_once_the_segment_time_has_passed)
{
    params.output = output_hls_ts;
    params.id = 9;
    slot.set_params(params);
    g_system_config.hls_splitter_time = 10;
    const int64_t t = 50000000;
    for (int64_t s : {0, 5, 10, 15})
        video(2, t + s * 1000000);
    auto segments = recorder.take(carrier_unit::hls_segment, 9);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].duration_ms, 10000u);
    EXPECT_EQ(fake.flushes, 1);
    video(2, t + 20 * 1000000);  // 10 s after the last cut
    segments = recorder.take(carrier_unit::hls_segment, 9);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].duration_ms, 10000u);
    EXPECT_EQ(segments[1].sequence, segments[0].sequence + 1);
}

// Key pictures that come further apart than the frame rate and GOP say (a loaded
// machine, a slower input) are cut early too: a segment ends at a key picture when the
// next one, as far off as the last, would pass the target duration (split 10 s without
// a known rate: target 11 s).
TEST_F(slot_test, hls_cuts_early_when_key_pictures_come_late)
{
    params.output = output_hls_ts;
    params.id = 13;
    slot.set_params(params);
    g_system_config.hls_splitter_time = 10;
    const int64_t t = 150000000;
    for (int64_t s : {0, 4, 8, 12, 16, 20, 24})
        video(2, t + s * 1000000);
    auto segments = recorder.take(carrier_unit::hls_segment, 13);
    ASSERT_EQ(segments.size(), 3u);
    for (const auto& segment : segments)
        EXPECT_EQ(segment.duration_ms, 8000u);
}

// A key frame due at the split time is cut there even when its capture time came a
// little early (the 90th frame of a 3 s GOP at 30 fps read as 2999.7 ms); the segment
// carries its duration to the millisecond.
TEST_F(slot_test, hls_cuts_at_the_key_frame_due_at_the_split_time)
{
    params.output = output_hls_ts;
    params.id = 10;
    params.frame_rate = 30;
    slot.set_params(params);
    g_system_config.hls_splitter_time = 3;
    const int64_t t = 70000000;
    video(2, t);
    video(2, t + 2999700);
    video(2, t + 2999700 + 4000400);
    auto segments = recorder.take(carrier_unit::hls_segment, 10);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].duration_ms, 3000u);
    EXPECT_EQ(segments[1].duration_ms, 4000u);
}

// The playlist's target duration is chosen at the first cut (GOP 2 s, split 3 s:
// segments of 4 s, target 5 s) and kept; when the GOP then grows (3 s), a segment
// is cut at a key picture before the split time rather than wait one more GOP and
// pass the target.
TEST_F(slot_test, hls_cuts_early_rather_than_pass_the_target_duration)
{
    params.output = output_hls_ts;
    params.id = 12;
    params.frame_rate = 25;
    g_group_config[3].stream[0].venc_gop = 50;
    slot.set_params(params);
    g_system_config.hls_splitter_time = 3;
    const int64_t t = 110000000;
    for (int64_t ms : {0, 2000, 4000})
        video(2, t + ms * 1000);
    g_group_config[3].stream[0].venc_gop = 75;
    for (int64_t ms : {6900, 9800, 12700})
        video(2, t + ms * 1000);
    auto segments = recorder.take(carrier_unit::hls_segment, 12);
    ASSERT_EQ(segments.size(), 4u);
    const uint32_t expected[] = {4000, 2900, 2900, 2900};
    for (size_t i = 0; i < segments.size(); ++i)
        EXPECT_EQ(segments[i].duration_ms, expected[i]) << i;
    g_group_config[3].stream[0].venc_gop = 0;
}

// The first segment of a reopened HLS muxer is marked as a new stream; the segments of
// the stream's first muxer since the program started are not.
TEST_F(slot_test, hls_marks_the_first_segment_of_a_reopened_muxer)
{
    params.output = output_hls_ts;
    params.id = 11;
    params.frame_rate = 25;
    slot.set_params(params);
    g_system_config.hls_splitter_time = 1;
    int64_t t = 90000000;
    for (int i = 0; i < 3; ++i, t += 1000000)
        video(2, t);
    slot.close();
    for (int i = 0; i < 3; ++i, t += 1000000)
        video(2, t);
    auto segments = recorder.take(carrier_unit::hls_segment, 11);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0].flag, 0);
    EXPECT_EQ(segments[1].flag, 0);
    EXPECT_EQ(segments[2].flag, 1) << "the first segment after the reopen";
    EXPECT_EQ(segments[3].flag, 0);
}

TEST_F(slot_test, recording_cuts_only_stream_zero_of_the_recorded_kind_while_recording)
{
    g_system_config.file_record_type = 0;
    g_system_config.file_split_time = 60;
    video(2, 1000000);  // opens; not recording: no cut
    EXPECT_EQ(fake.flushes, 0);
    g_system_config.recording = 1;
    g_system_config.record_start_pts = 0;
    video(2, 2000000);  // first unit of the recording: cut at once
    EXPECT_EQ(fake.flushes, 1);
    EXPECT_EQ(g_system_config.record_start_pts.load(), 2000000);
    video(2, 30000000);
    EXPECT_EQ(fake.flushes, 1);
    video(2, 62000000);
    EXPECT_EQ(fake.flushes, 2);
    EXPECT_EQ(g_system_config.record_start_pts.load(), 62000000);

    // Another stream, or another kind, never cuts.
    muxer_slot other;
    params.id = 4;
    other.set_params(params);
    auto ps = unit({7, 8});
    other.write_video(coded_frame{frame_parameter_sets, payload_h264, ps.data(), int(ps.size()), 1000});
    other.write_video(coded_frame{frame_parameter_sets, payload_h264, ps.data(), int(ps.size()), 200000000});
    EXPECT_EQ(fake.flushes, 2);
}

TEST_F(slot_test, rtsp_video_writes_a_key_unit_whole)
{
    params.output = output_rtp_video;
    slot.set_params(params);
    video(2);
    auto key = unit({7, 8, 6, 5, 5});
    EXPECT_EQ(slot.write_video(coded_frame{frame_key, payload_h264, key.data(), int(key.size()), 5}), 0);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"video 40 key 1 7"}));
}

TEST_F(slot_test, a_jpeg_picture_opens_a_closed_output_and_the_next_is_written_as_key)
{
    params.output = output_rtp_video;
    params.video_codec = payload_mjpeg;
    slot.set_params(params);
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0, 0, 0xE5, 0xFF, 0xD9};
    EXPECT_EQ(slot.write_video(coded_frame{frame_picture, payload_mjpeg, jpeg.data(), int(jpeg.size()), 1}), 0);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(fake.opened_with.video_extradata, jpeg);
    EXPECT_EQ(slot.write_video(coded_frame{frame_picture, payload_mjpeg, jpeg.data(), int(jpeg.size()), 2}), 0);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"video 7 key 10 5"}));
}

TEST(audio_specific_config, table)
{
    struct {
        int code, rate, channels;
        uint8_t b0, b1;
    } cases[] = {
        {0, 48000, 2, 0x11, 0x90},  // AAC-LC
        {2, 48000, 2, 0x13, 0x08},  // HE-AAC v2: 24000 Hz core, one channel
        {1, 44100, 2, 0x13, 0x90},  // HE-AAC: 22050 Hz core
        {0, 96000, 2, 0x10, 0x10},  // index 0
        {0, 8000, 1, 0x15, 0x88},
    };
    for (auto& c : cases) {
        uint8_t out[2];
        aac_audio_specific_config(c.code, c.rate, c.channels, out);
        EXPECT_EQ(out[0], c.b0) << c.code << " " << c.rate;
        EXPECT_EQ(out[1], c.b1) << c.code << " " << c.rate;
    }
    EXPECT_EQ(aac_sample_rate_index(7350), 12);
    EXPECT_EQ(aac_sample_rate_index(12345), 0);
}

TEST_F(slot_test, closing_while_another_thread_writes_is_serialised)
{
    // The push slot is written by its worker while the main thread closes and
    // re-parameterises it: every operation holds the slot's mutex.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            video(2);
            video(1);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        slot.close();
        slot.set_params(params);
    }
    stop = true;
    writer.join();
    SUCCEED();
}

} // namespace
