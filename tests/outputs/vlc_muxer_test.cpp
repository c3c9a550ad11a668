// The block-FIFO TS muxer and the TS multiplexer core under it: the transport
// stream it writes for H.264 with AAC and with MP2, read by ffprobe and ffmpeg and
// checked byte for byte (PAT, PMT, PES headers, chunking), and its edge cases.
#include "outputs/vlc_muxer.h"
#include "outputs/ts_languages.h"
#include "outputs/ts_multiplexer.h"
#include "outputs/ts_pes.h"

#include "output_test_support.h"
#include "tests/support/unit_process.h"
#include "tests/writers/writer_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>

namespace {

constexpr int stream_id = 3;
constexpr int64_t base_us = 10000000; // the pump's time stamps are far from 0

std::vector<uint8_t> bytes_of(std::initializer_list<int> v)
{
    std::vector<uint8_t> b;
    for (int x : v)
        b.push_back(uint8_t(x));
    return b;
}

// A whole section with its CRC appended.
std::vector<uint8_t> with_crc(std::vector<uint8_t> section)
{
    uint32_t crc = mpeg_crc32(section.data(), section.size());
    for (int s = 24; s >= 0; s -= 8)
        section.push_back(uint8_t(crc >> s));
    return section;
}

muxer_params params_for(const encoded_stream& video, const encoded_stream& audio, int audio_codec)
{
    muxer_params p;
    p.enable = 1;
    p.id = stream_id;
    p.video_codec = payload_h264;
    p.width = video.width;
    p.height = video.height;
    p.frame_rate = 25;
    p.bit_rate = 1000000;
    p.audio_enable = 1;
    p.audio_codec = audio_codec;
    p.sample_rate = audio.sample_rate;
    p.channels = audio.channels;
    p.audio_bit_rate = 128000;
    p.ts_chunk_bytes = 7 * 188;
    p.video_extradata = video.extradata;
    p.audio_extradata = audio.extradata;
    return p;
}

// Writes both streams in time order through a new muxer and flushes it; the
// chunks it handed to the HTTP-TS sink.
std::vector<carried> mux_streams(const encoded_stream& video, const encoded_stream& audio, int audio_codec)
{
    quiet_output_settings();
    carrier_recorder rec;
    {
        std::unique_ptr<i_muxer> m = make_vlc_muxer();
        EXPECT_EQ(m->open(params_for(video, audio, audio_codec)), 0);
        size_t v = 0, a = 0;
        while (v < video.frames.size() || a < audio.frames.size()) {
            bool take_video = a >= audio.frames.size() ||
                              (v < video.frames.size() && video.frames[v].pts_us <= audio.frames[a].pts_us);
            if (take_video) {
                const encoded_frame& f = video.frames[v++];
                EXPECT_EQ(m->write_video(f.data.data(), int(f.data.size()), f.key, base_us + f.pts_us), 0);
            } else {
                const encoded_frame& f = audio.frames[a++];
                EXPECT_EQ(m->write_audio(f.data.data(), int(f.data.size()), base_us + f.pts_us), 0);
            }
        }
        EXPECT_EQ(m->flush(), 0);
    }
    return rec.take(carrier_unit::ts_chunk, stream_id);
}

std::vector<uint8_t> timestamp(int prefix, int64_t us)
{
    uint64_t v = uint64_t(us * 9 / 100);
    return {uint8_t(prefix << 4 | ((v >> 29) & 0x0E) | 1), uint8_t(v >> 22), uint8_t(((v >> 14) & 0xFE) | 1),
            uint8_t(v >> 7), uint8_t(((v << 1) & 0xFE) | 1)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct probe_stream {
    std::string codec;
    int frames;
};

// ffprobe's codec and decoded frame count by PID ("0x44").
std::map<std::string, probe_stream> probe(const std::string& path)
{
    const std::string out = unit_support::shell_output(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,id,nb_read_frames "
        "-of default=noprint_wrappers=0 '" + path + "'");
    std::map<std::string, probe_stream> by_pid;
    const std::regex re("codec_name=(\\w+)\\nid=(0x[0-9a-f]+)\\nnb_read_frames=(\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        by_pid[(*it)[2]] = {(*it)[1], std::stoi((*it)[3])};
    return by_pid;
}

struct peer_case {
    const char* name;
    const char* audio;    // test stream
    int audio_codec;      // muxer_params code
    int stream_type;      // in the PMT
    const char* ffprobe;  // codec name
    bool iod;             // AAC makes the PMT carry an IOD descriptor
};

void PrintTo(const peer_case& c, std::ostream* os) { *os << c.name; }

class vlc_muxer_peer : public ::testing::TestWithParam<peer_case> {};

TEST_P(vlc_muxer_peer, ffprobe_reads_the_stream_and_the_tables_are_the_known_bytes)
{
    const peer_case& c = GetParam();
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream(c.audio);
    ASSERT_FALSE(video.frames.empty());
    ASSERT_FALSE(audio.frames.empty());
    const std::vector<carried> chunks = mux_streams(video, audio, c.audio_codec);
    ASSERT_FALSE(chunks.empty());
    for (size_t i = 0; i + 1 < chunks.size(); ++i)
        ASSERT_EQ(chunks[i].bytes.size(), 1316u) << "ts_once 7: every chunk is 7 packets";
    EXPECT_EQ(chunks.back().bytes.size() % 188, 0u) << "the flush hands out the rest in whole packets";
    const std::vector<uint8_t> ts = joined(chunks);
    const std::vector<ts_packet> packets = parse_ts(ts);
    ASSERT_EQ(packets.size() * 188, ts.size());

    // PAT: transport stream 0x2EAF, version 3, program 1 on PMT PID 0x42.
    EXPECT_EQ(hex(first_section(packets, 0)),
              hex(with_crc(bytes_of({0x00, 0xB0, 0x0D, 0x2E, 0xAF, 0xC7, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x42}))));
    // PMT version 11, PCR on the video PID 0x44, audio on 0x45, an empty language
    // descriptor on each stream; the IOD descriptor only with AAC (no ES_Descriptor).
    std::vector<uint8_t> info;
    if (c.iod)
        info = bytes_of({0x1D, 0x0D, 0x11, 0x01, 0x02, 0x80, 0x80, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF});
    std::vector<uint8_t> body = cat({bytes_of({0x00, 0x01, 0xD7, 0x00, 0x00, 0xE0, 0x44, 0xF0, int(info.size())}), info,
                                     bytes_of({0x1B, 0xE0, 0x44, 0xF0, 0x06, 0x0A, 0x04, 0, 0, 0, 0}),
                                     bytes_of({c.stream_type, 0xE0, 0x45, 0xF0, 0x06, 0x0A, 0x04, 0, 0, 0, 0})});
    std::vector<uint8_t> pmt = cat({bytes_of({0x02, 0xB0, int(body.size() + 4)}), body});
    EXPECT_EQ(hex(first_section(packets, 0x42)), hex(with_crc(pmt)));
    for (const ts_packet& p : packets)
        EXPECT_NE(p.pid, 0x11) << "no SDT";

    // The first video PES: MPEG-2 header with PTS and DTS, an access unit delimiter,
    // the parameter sets (key frame) and the frame itself.
    const auto video_pes = pes_of(packets, 0x44);
    ASSERT_FALSE(video_pes.empty());
    const encoded_frame& v0 = video.frames[0];
    const std::vector<uint8_t> v_payload = cat({bytes_of({0, 0, 0, 1, 0x09, 0xF0}), video.extradata, v0.data});
    const std::vector<uint8_t> v_header =
        cat({bytes_of({0, 0, 1, 0xE0, int((v_payload.size() + 13) >> 8), int((v_payload.size() + 13) & 0xFF), 0x84,
                       0xC0, 0x0A}),
             timestamp(3, base_us + v0.pts_us), timestamp(1, base_us + v0.pts_us)});
    EXPECT_EQ(hex(video_pes[0]), hex(cat({v_header, v_payload})));

    // Every later frame arrives whole, behind its own delimiter.
    for (size_t i = 1; i < video_pes.size() && i < video.frames.size(); ++i) {
        const encoded_frame& f = video.frames[i];
        const std::vector<uint8_t> payload =
            cat({bytes_of({0, 0, 0, 1, 0x09, 0xF0}), f.key ? video.extradata : std::vector<uint8_t>(), f.data});
        ASSERT_GE(video_pes[i].size(), 19u);
        EXPECT_EQ(hex(std::vector<uint8_t>(video_pes[i].begin() + 19, video_pes[i].end())), hex(payload))
            << "frame " << i;
    }

    // The first audio PES: PTS only; AAC gets its ADTS header back from the
    // stream's configuration, MPEG audio goes as it came.
    const auto audio_pes = pes_of(packets, 0x45);
    ASSERT_FALSE(audio_pes.empty());
    const encoded_frame& a0 = audio.frames[0];
    const std::vector<uint8_t> a_header =
        cat({bytes_of({0, 0, 1, 0xC0, int((a0.data.size() + 8) >> 8), int((a0.data.size() + 8) & 0xFF), 0x84, 0x80,
                       0x05}),
             timestamp(2, base_us + a0.pts_us)});
    EXPECT_EQ(hex(audio_pes[0]), hex(cat({a_header, a0.data})));

    // PCRs on the video PID, rising.
    int pcrs = 0;
    int64_t last_pcr = -1;
    for (const ts_packet& p : packets) {
        if (p.pcr < 0)
            continue;
        EXPECT_EQ(p.pid, 0x44);
        EXPECT_GT(p.pcr, last_pcr);
        last_pcr = p.pcr;
        ++pcrs;
    }
    EXPECT_GE(pcrs, 10) << "about one per 70 ms over 2 s";

    const std::string path = write_temp_file(ts, ".ts");
    const auto by_pid = probe(path);
    ASSERT_TRUE(by_pid.count("0x44")) << path;
    ASSERT_TRUE(by_pid.count("0x45")) << path;
    EXPECT_EQ(by_pid.at("0x44").codec, "h264");
    EXPECT_EQ(by_pid.at("0x45").codec, c.ffprobe);
    // Every picture decodes but the last, which waits for its successor (its
    // duration comes from it); audio goes no further than the video's time span.
    EXPECT_EQ(by_pid.at("0x44").frames, int(video.frames.size()) - 1);
    EXPECT_GE(by_pid.at("0x45").frames, int(audio.frames.size()) - 2);
    const std::string log =
        unit_support::shell_output("ffmpeg -hide_banner -nostdin -v debug -i '" + path + "' -f null - 2>&1");
    EXPECT_EQ(log.find("Continuity check failed"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("error while decoding"), std::string::npos);
    EXPECT_EQ(log.find("Invalid data found"), std::string::npos);
    if (HasFailure())
        printf("stream kept in %s\n", path.c_str());
    else
        std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(codecs, vlc_muxer_peer,
                         ::testing::Values(peer_case{"h264_aac", "aac_adts", 0, 0x0F, "aac", true},
                                           peer_case{"h264_mp2", "mp2", 6, 0x03, "mp2", false}),
                         [](const ::testing::TestParamInfo<peer_case>& i) { return std::string(i.param.name); });

TEST(vlc_muxer, open_needs_every_audio_and_video_field)
{
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream("aac");
    int muxer_params::*fields[] = {&muxer_params::sample_rate, &muxer_params::channels, &muxer_params::audio_bit_rate,
                                   &muxer_params::width,       &muxer_params::height,   &muxer_params::frame_rate,
                                   &muxer_params::bit_rate};
    for (auto field : fields) {
        muxer_params p = params_for(video, audio, 0);
        p.audio_enable = 0; // required even without audio
        p.*field = 0;
        testing::internal::CaptureStdout();
        vlc_muxer m;
        EXPECT_EQ(m.open(p), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("adding input"), std::string::npos) << "no input added";
        EXPECT_EQ(m.write_video(video.frames[0].data.data(), 10, 1, base_us), -1) << "not open";
    }
    muxer_params opus = params_for(video, audio, 10);
    vlc_muxer m;
    EXPECT_EQ(m.open(opus), -1) << "Opus cannot be carried";
}

TEST(vlc_muxer, chunks_leave_whole_and_the_rest_waits_in_the_ring)
{
    quiet_output_settings();
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream("aac");
    carrier_recorder rec;
    vlc_muxer m;
    muxer_params p = params_for(video, audio, 0);
    p.audio_enable = 0;
    ASSERT_EQ(m.open(p), 0);
    size_t total = 0;
    for (const encoded_frame& f : video.frames) {
        m.write_video(f.data.data(), int(f.data.size()), f.key, base_us + f.pts_us);
        EXPECT_EQ(m.write_data(f.data.data(), int(f.data.size())), 0);
        auto chunks = rec.take(carrier_unit::ts_chunk, stream_id);
        for (const carried& c : chunks) {
            ASSERT_EQ(c.bytes.size(), 1316u);
            total += c.bytes.size();
        }
        rec.clear();
    }
    EXPECT_GT(total, 0u);
    EXPECT_EQ(total % 1316, 0u);
}

TEST(vlc_muxer, a_key_frame_purges_a_video_fifo_of_more_than_35_blocks)
{
    quiet_output_settings();
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream("aac");
    vlc_muxer m;
    ASSERT_EQ(m.open(params_for(video, audio, 0)), 0); // no audio arrives: the core waits for it
    // The PCR stream takes its first 200 ms into PES packets; the rest waits.
    const encoded_frame& f = video.frames[1];
    int i = 0;
    for (; i < 100 && m.video_blocks() < 36; ++i)
        m.write_video(f.data.data(), int(f.data.size()), 0, base_us + i * 40000);
    ASSERT_EQ(m.video_blocks(), 36u);
    testing::internal::CaptureStdout();
    const encoded_frame& key = video.frames[0];
    m.write_video(key.data.data(), int(key.data.size()), 1, base_us + i * 40000);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Block Fifo Clean 3, v: 36, a: 0"), std::string::npos);
    EXPECT_EQ(m.video_blocks(), 1u) << "only the key frame waits";

    // AAC frames lose their 7-byte header: exactly 7 bytes leave an empty block;
    // a shorter one is not a frame and is dropped.
    const uint8_t header_only[7] = {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC};
    m.write_audio(header_only, 7, base_us);
    EXPECT_EQ(m.audio_blocks(), 1u);
    m.write_audio(header_only, 5, base_us + 21333);
    EXPECT_EQ(m.audio_blocks(), 1u);
}

TEST(ts_multiplexer_core, configuration_figures_and_repairs)
{
    ts_multiplexer mux;
    ts_mux_config config;
    config.shaping = 0;
    config.pcr = 300;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ts_multiplexer_open(&mux, config), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("invalid shaping (0ms) resetting to 200ms"), std::string::npos) << out;
    EXPECT_NE(out.find("invalid pcr delay (300ms) resetting to 70ms"), std::string::npos) << out;
    EXPECT_NE(out.find("shaping=200000 pcr=70000 dts_delay=0"), std::string::npos) << out;
    const ts_mux_info info = ts_multiplexer_info(&mux);
    EXPECT_EQ(info.pat_version, 3);
    EXPECT_EQ(info.tsid, 0x2EAF);
    EXPECT_EQ(info.netid, 0xCD61);
    EXPECT_EQ(info.pmt_version, 9);
    EXPECT_EQ(info.pcr_pid, 0x1FFF);

    // Inputs: PIDs from 0x44 on, the PCR moves to video, an unknown codec is refused.
    ts_input audio, video, unknown;
    audio.fmt.i_cat = AUDIO_ES;
    audio.fmt.i_codec = fourcc("mpga");
    audio.fmt.audio_rate = 48000;
    video.fmt.i_cat = VIDEO_ES;
    video.fmt.i_codec = fourcc("hevc");
    unknown.fmt.i_cat = AUDIO_ES;
    unknown.fmt.i_codec = fourcc("opus");
    ts_input* inputs[] = {&audio, &video};
    mux.pp_inputs = inputs;
    mux.i_inputs = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ts_multiplexer_add_input(&mux, &audio), 0);
    EXPECT_EQ(ts_multiplexer_info(&mux).pcr_pid, 0x44);
    ASSERT_EQ(ts_multiplexer_add_input(&mux, &video), 0);
    EXPECT_EQ(ts_multiplexer_add_input(&mux, &unknown), -1);
    EXPECT_EQ(audio.p_stream->i_stream_type, 0x03);
    EXPECT_EQ(video.p_stream->i_stream_type, 0x24);
    EXPECT_EQ(video.p_stream->i_pid, 0x45);
    EXPECT_EQ(ts_multiplexer_info(&mux).pcr_pid, 0x45);
    EXPECT_EQ(ts_multiplexer_info(&mux).pmt_version, 11);
    ts_multiplexer_remove_input(&mux, &video);
    EXPECT_EQ(ts_multiplexer_info(&mux).pcr_pid, 0x44) << "the PCR falls back to the audio";
    EXPECT_EQ(ts_multiplexer_info(&mux).pmt_version, 12);
    ts_multiplexer_remove_input(&mux, &audio);
    EXPECT_EQ(ts_multiplexer_info(&mux).pcr_pid, 0x1FFF);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("adding input codec=mpga pid=68"), std::string::npos) << log;
    EXPECT_NE(log.find("new PCR PID is 69"), std::string::npos) << log;
    EXPECT_NE(log.find("removing input pid=69"), std::string::npos) << log;
    ts_multiplexer_close(&mux);
}

TEST(ts_multiplexer_core, languages_map_to_iso639_2T)
{
    EXPECT_STREQ(iso639_2T_of("fre"), "fra");
    EXPECT_STREQ(iso639_2T_of("de"), "deu");
    EXPECT_STREQ(iso639_2T_of("deu"), "???") << "a 3-letter text is read as ISO 639-2/B";
    EXPECT_STREQ(iso639_2T_of("english"), "eng");
    EXPECT_STREQ(iso639_2T_of("x"), "???");
}

TEST(ts_multiplexer_core, a_large_video_frame_becomes_two_pes_packets)
{
    es_format_t fmt;
    fmt.i_cat = VIDEO_ES;
    fmt.i_codec = fourcc("hevc");
    block_t* frame = block_Alloc(70000);
    ASSERT_NE(frame, nullptr);
    for (size_t i = 0; i < frame->i_buffer; ++i)
        frame->p_buffer[i] = uint8_t(i * 7);
    frame->i_pts = frame->i_dts = base_us;
    frame->i_length = 40000;
    block_t* pes = nullptr;
    ASSERT_EQ(EStoPES(&pes, frame, &fmt, 0xE0, 1, 1, 0, 0), 0);
    ASSERT_NE(pes, nullptr);
    ASSERT_NE(pes->p_next, nullptr);
    ASSERT_EQ(pes->p_next->p_next, nullptr);
    EXPECT_EQ(pes->i_buffer, 65500u + 19);
    EXPECT_EQ(hex(std::vector<uint8_t>(pes->p_buffer, pes->p_buffer + 9)),
              hex(bytes_of({0, 0, 1, 0xE0, (65513 >> 8), (65513 & 0xFF), 0x84, 0xC0, 0x0A})));
    const block_t* second = pes->p_next;
    EXPECT_EQ(second->i_buffer, 4500u + 9);
    EXPECT_EQ(hex(std::vector<uint8_t>(second->p_buffer, second->p_buffer + 9)),
              hex(bytes_of({0, 0, 1, 0xE0, (4503 >> 8), (4503 & 0xFF), 0x84, 0x00, 0x00})))
        << "the second PES carries no time stamps";
    EXPECT_EQ(second->p_buffer[9], uint8_t(65500 * 7));
    EXPECT_EQ(pes->i_dts, base_us);
    EXPECT_EQ(second->i_dts, base_us + 20000);
    EXPECT_EQ(second->i_length, 20000);
    block_ChainRelease(pes);
}

TEST(ts_multiplexer_core, h264_frames_get_an_access_unit_delimiter_unless_they_have_one)
{
    es_format_t fmt;
    fmt.i_cat = VIDEO_ES;
    fmt.i_codec = fourcc("h264");
    struct row {
        std::vector<uint8_t> frame;
        bool aud_added;
    };
    const row rows[] = {
        {bytes_of({0, 0, 0, 1, 0x41, 0x9A, 0x11, 0x22, 0x33}), true},
        {bytes_of({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}), false},
        {bytes_of({0, 0, 0, 1, 0x41, 0x9A}), false}, // too short for the search
    };
    for (const row& r : rows) {
        block_t* b = block_Alloc(r.frame.size());
        std::copy(r.frame.begin(), r.frame.end(), b->p_buffer);
        b->i_pts = b->i_dts = base_us;
        block_t* pes = nullptr;
        EStoPES(&pes, b, &fmt, 0xE0, 1, 1, 0, 0);
        ASSERT_NE(pes, nullptr);
        std::vector<uint8_t> payload(pes->p_buffer + 19, pes->p_buffer + pes->i_buffer);
        std::vector<uint8_t> wanted = r.aud_added ? cat({bytes_of({0, 0, 0, 1, 0x09, 0xF0}), r.frame}) : r.frame;
        EXPECT_EQ(hex(payload), hex(wanted));
        block_ChainRelease(pes);
    }
}

TEST(ts_multiplexer_core, block_realloc_puts_room_in_front_and_drops_bytes)
{
    block_t* b = block_Alloc(10);
    for (int i = 0; i < 10; ++i)
        b->p_buffer[i] = uint8_t(i);
    b->i_dts = 5;
    b->i_flags = BLOCK_FLAG_TYPE_I;
    b = block_Realloc(b, 4, 10); // fits the head room: in place
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->i_buffer, 14u);
    EXPECT_EQ(b->p_buffer[4], 0);
    EXPECT_EQ(b->p_buffer[13], 9);
    b = block_Realloc(b, 1000, 14); // too little room: a new block with the same times
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->i_buffer, 1014u);
    EXPECT_EQ(b->p_buffer[1013], 9);
    EXPECT_EQ(b->i_dts, 5);
    EXPECT_EQ(b->i_flags, uint32_t(BLOCK_FLAG_TYPE_I));
    b = block_Realloc(b, -1004, 10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->i_buffer, 10u);
    EXPECT_EQ(b->p_buffer[0], 0);
    EXPECT_EQ(block_Realloc(b, 0, 0), nullptr) << "a request for nothing releases the block";
}

} // namespace
