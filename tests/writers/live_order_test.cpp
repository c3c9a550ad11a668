// When the container writers let a packet go: MPEG-TS takes each packet as it comes
// (a live audio encoder that runs later than the video holds no picture back), FLV
// keeps dts order but a stream that stops delivering stalls the others only up to the
// interleaving limit.
#include "tests/support/unit_process.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

extern "C" {
#include <libavformat/avio.h>
}

#include "flv_reader.h"
#include "writer_test_support.h"

namespace {

constexpr int64_t frame_ms = 40;  // the test streams' 25 frames/s

struct live_feed {
    const encoded_stream& video = test_stream("h264");
    const encoded_stream* audio = nullptr;  // ADTS for MPEG-TS, raw for FLV
    capture_io cap{188 * 7};
    std::unique_ptr<container_writer> w;
    int64_t tick_per_ms = 1;

    int open(const std::string& format)
    {
        audio = &test_stream(format == "flv" ? "aac" : "aac_adts");
        w = make_container_writer(format);
        writer_setup setup;
        setup.io = cap.io;
        setup.max_delay_us = 300000;
        setup.max_interleave_delta_us = 500000;
        std::vector<writer_stream> streams = {video_stream_of(video, 100), audio_stream_of(*audio, 200)};
        for (writer_stream& s : streams)
            s.time_base = AVRational{1, 1000};
        const int ret = w->open(setup, streams, nullptr);
        if (ret == 0)
            tick_per_ms = w->streams()[0].time_base.den / 1000;
        return ret;
    }
    int write(int stream, size_t frame, int64_t ms)
    {
        const encoded_stream& e = stream == 0 ? video : *audio;
        const encoded_frame& f = e.frames[frame % e.frames.size()];
        writer_packet p;
        p.stream_index = stream;
        p.data = f.data.data();
        p.size = int(f.data.size());
        p.pts = p.dts = ms * tick_per_ms;
        p.key = stream == 1 || f.key;
        return w->write_interleaved(p);
    }
    // Bytes handed to the output so far, with what the byte buffer still holds.
    const std::vector<uint8_t>& flushed()
    {
        avio_flush(cap.io);
        return cap.bytes;
    }
};

size_t video_pictures(const std::vector<uint8_t>& ts)
{
    size_t n = 0;
    for (const ts_packet& p : parse_ts(ts))
        n += p.pid == 100 && p.pusi;
    return n;
}

// The audio of a live unit comes out of its encoder later than the picture of the
// same moment (here 120 ms, three pictures): in MPEG-TS every picture is written the
// moment it is handed over, and the result still reads as one program with all of its
// pictures and audio frames; with no audio at all the pictures flow just the same.
TEST(live_order, ts_writes_each_picture_as_it_comes_whatever_the_audio_does)
{
    struct audio_case {
        const char* name;
        int64_t audio_lag_ms;  // -1: the audio stream never delivers
    };
    for (const audio_case& c : {audio_case{"late audio", 3 * frame_ms}, audio_case{"silent audio", -1}}) {
        SCOPED_TRACE(c.name);
        live_feed f;
        ASSERT_EQ(f.open("mpegts"), 0);
        size_t audio_sent = 0;
        const size_t pictures = f.video.frames.size();
        for (size_t i = 0; i < pictures; ++i) {
            const int64_t t = int64_t(i) * frame_ms;
            ASSERT_EQ(f.write(0, i, t), 0);
            EXPECT_EQ(video_pictures(f.flushed()), i + 1) << "picture " << i << " is out";
            // The audio frames (21.3 ms each) whose time the picture's time minus the
            // lag has passed.
            while (c.audio_lag_ms >= 0 && int64_t(audio_sent) * 1024 * 1000 / 48000 <= t - c.audio_lag_ms &&
                   audio_sent < f.audio->frames.size()) {
                ASSERT_EQ(f.write(1, audio_sent, int64_t(audio_sent) * 1024 * 1000 / 48000), 0);
                ++audio_sent;
            }
        }
        ASSERT_EQ(f.w->close(), 0);
        const std::string path = write_temp_file(f.flushed(), ".ts");
        const std::string probe = unit_support::shell_output(
            "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
            "-of compact=p=0:nk=1 '" + path + "'");
        std::remove(path.c_str());
        EXPECT_NE(probe.find("h264|" + std::to_string(pictures)), std::string::npos) << probe;
        if (c.audio_lag_ms >= 0) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(probe, m, std::regex("aac\\|(\\d+)"))) << probe;
            EXPECT_GE(std::stoul(m[1]), audio_sent - 1) << "the late audio is all there";
        }
    }
}

// FLV keeps its tags in dts order, so a packet waits for the other stream's packets of
// its time. When one stream stops (the audio of a removed input or a failed encoder,
// or the video while the audio goes on), the other waits no longer than the
// interleaving limit and then flows at once again, with no standing delay; the stream
// that comes back later is written in order again. Both streams here run at the same
// 25 packets a second, so that either can be the one that stops.
TEST(live_order, flv_either_stream_flows_on_when_the_other_stops)
{
    for (const int stops : {1, 0}) {
        SCOPED_TRACE(stops == 1 ? "the audio stops" : "the video stops");
        const int flows = 1 - stops;
        live_feed f;
        ASSERT_EQ(f.open("flv"), 0);
        // Coded frames, not the configuration tags: AVC/AAC packet type 1.
        auto frame_tag = [](const flv_tag& tag, int type) {
            return tag.type == type && tag.data.size() > 1 && tag.data[1] == 1;
        };
        const int flowing_type = flows == 0 ? 9 : 8;
        auto flowing_tags = [&] {
            std::vector<flv_tag> tags;
            EXPECT_TRUE(parse_flv(f.flushed(), tags));
            size_t n = 0;
            for (const flv_tag& tag : tags)
                n += frame_tag(tag, flowing_type);
            return n;
        };
        // One second of both streams, then the flowing one alone.
        int64_t t = 0;
        size_t i = 0;
        for (; t < 1000; t += frame_ms, ++i) {
            ASSERT_EQ(f.write(0, i, t), 0);
            ASSERT_EQ(f.write(1, i, t), 0);
        }
        const int64_t stop_end = t - frame_ms;
        size_t stalled_at = 0;
        for (; t < 3000; t += frame_ms, ++i) {
            ASSERT_EQ(f.write(flows, i, t), 0);
            if (t - stop_end <= 500)
                continue;  // within the limit the stopped stream may still come
            if (!stalled_at)
                stalled_at = i;
            EXPECT_EQ(flowing_tags(), i + 1) << "at " << t << " ms every packet so far is out";
        }
        ASSERT_GT(stalled_at, 0u);
        // The stopped stream returns: both in order again, nothing lost.
        for (int k = 0; k < 5; ++k, t += frame_ms, ++i) {
            ASSERT_EQ(f.write(stops, i, t), 0);
            ASSERT_EQ(f.write(flows, i, t), 0);
        }
        ASSERT_EQ(f.w->close(), 0);
        std::vector<flv_tag> tags;
        ASSERT_TRUE(parse_flv(f.flushed(), tags));
        size_t audio = 0, video = 0;
        uint32_t last = 0;
        for (size_t k = 0; k < tags.size(); ++k) {
            if (!frame_tag(tags[k], 8) && !frame_tag(tags[k], 9))
                continue;
            audio += tags[k].type == 8;
            video += tags[k].type == 9;
            EXPECT_GE(tags[k].ts, last) << "tag " << k << " in dts order";
            last = tags[k].ts;
        }
        const size_t stopped_count = 1000 / frame_ms + 5;
        EXPECT_EQ(flows == 0 ? video : audio, i);
        EXPECT_EQ(flows == 0 ? audio : video, stopped_count);
    }
}

}  // namespace
