// The FLV writer: file header, onMetaData, sequence headers, frame tags with
// composition time and PreviousTagSize, the end-of-sequence tag; ffprobe decodes the
// H.264 file, and libavcodec's HEVC decoder decodes every picture of the H.265 one
// from its hvcC and tags.
#include "tests/support/unit_process.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/intfloat.h>
#include <libavutil/mathematics.h>
}

#include "flv_reader.h"
#include "outputs/avc_config.h"
#include "writer_test_support.h"

namespace {

uint32_t rb32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// One metadata entry. type is the raw AMF0 marker: 0 for a number, 1 for a boolean, 2 for a
// string. number holds the value for both numbers and booleans (0 or 1), and text is filled only
// for strings.
struct amf_entry {
    std::string name;
    int type;
    double number = 0;
    std::string text;
};

// The entries of the onMetaData ECMA array, and its declared count.
std::vector<amf_entry> parse_metadata(const std::vector<uint8_t>& d, uint32_t& count)
{
    std::vector<amf_entry> out;
    size_t p = 0;
    // The fixed start is 18 bytes: string marker 2, a 2-byte length of 10, the 10 letters of the
    // name, array marker 8 and a 4-byte count (1 + 2 + 10 + 1 + 4). On a mismatch the result is
    // empty and count is left as it was, which is why the callers set it to 0 first.
    if (d.size() < 18 || d[0] != 2 || d[1] != 0 || d[2] != 10 || memcmp(&d[3], "onMetaData", 10) != 0 || d[13] != 8)
        return out;
    count = rb32(&d[14]);
    p = 18;
    while (p + 3 <= d.size()) {
        // An empty name followed by 9 is the AMF0 end marker 00 00 09. The list ends there and not
        // at the declared count, so that a test can compare the two.
        const size_t len = size_t(d[p] << 8 | d[p + 1]);
        if (len == 0 && d[p + 2] == 9)
            break;
        amf_entry e;
        e.name.assign(reinterpret_cast<const char*>(&d[p + 2]), len);
        p += 2 + len;
        e.type = d[p++];
        // Numbers are big-endian doubles, gathered into 64 bits and reinterpreted, not converted:
        // 40 64 00 00 00 00 00 00 becomes 160.0. A boolean takes one byte, and a string has its
        // own 2-byte length in front.
        if (e.type == 0) {
            uint64_t v = 0;
            for (int i = 0; i < 8; ++i)
                v = v << 8 | d[p + size_t(i)];
            e.number = av_int2double(v);
            p += 8;
        } else if (e.type == 1) {
            e.number = d[p++];
        } else if (e.type == 2) {
            const size_t sl = size_t(d[p] << 8 | d[p + 1]);
            e.text.assign(reinterpret_cast<const char*>(&d[p + 2]), sl);
            p += 2 + sl;
        }
        out.push_back(e);
    }
    return out;
}

// Muxes one video and one audio stream, video first. The tests rely on the tag order that results:
// metadata at 0, the video sequence header at 1, the audio one at 2, frames from 3 on.
mux_result mux_flv(const encoded_stream& video, const encoded_stream& audio,
                   const std::map<std::string, std::string>& metadata = {}, int buffer = 8192)
{
    return mux("flv", {{video_stream_of(video, 0), &video}, {audio_stream_of(audio, 0), &audio}}, {}, metadata, 0,
               buffer);
}

TEST(flv_writer, h264_aac_file_layout)
{
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream("aac");
    // The two keys test opposite cases: ali_abs_base_time has to pass through as text, while the
    // "width" of 1 must neither replace the stream's real width of 160 nor appear as a second
    // entry.
    const mux_result r = mux_flv(video, audio, {{"ali_abs_base_time", "1700000000000"}, {"width", "1"}});
    ASSERT_EQ(r.open_result, 0);
    ASSERT_EQ(r.write_errors, 0);
    // Signature "FLV", version 1, flags 05 (4 for audio plus 1 for video), a header size of 9,
    // then the zero PreviousTagSize that stands before the first tag.
    EXPECT_EQ(hex(std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 13)),
              "46 4C 56 01 05 00 00 00 09 00 00 00 00");
    std::vector<flv_tag> tags;
    ASSERT_TRUE(parse_flv(r.bytes, tags));
    // PreviousTagSize counts the 11-byte tag header and the data, but not its own 4 bytes.
    for (const flv_tag& t : tags)
        EXPECT_EQ(t.previous_size, t.data.size() + 11);

    // onMetaData: entries in order, with their AMF types.
    ASSERT_GE(tags.size(), 3u);
    ASSERT_EQ(tags[0].type, 18);
    uint32_t count = 0;
    const auto meta = parse_metadata(tags[0].data, count);
    // Names with their AMF markers, in file order. The caller's key comes after the stream entries
    // and before "filesize". The duplicate "width" adds nothing, so both the parsed entries and
    // the declared count are 13.
    const std::vector<std::pair<std::string, int>> expected = {
        {"duration", 0},      {"width", 0},        {"height", 0},          {"videodatarate", 0},
        {"framerate", 0},     {"videocodecid", 0}, {"audiodatarate", 0},   {"audiosamplerate", 0},
        {"audiosamplesize", 0}, {"stereo", 1},     {"audiocodecid", 0},    {"ali_abs_base_time", 2},
        {"filesize", 0}};
    ASSERT_EQ(meta.size(), expected.size());
    EXPECT_EQ(count, expected.size());
    for (size_t i = 0; i < meta.size(); ++i) {
        EXPECT_EQ(meta[i].name, expected[i].first);
        EXPECT_EQ(meta[i].type, expected[i].second) << meta[i].name;
    }
    EXPECT_EQ(meta[1].number, 160);
    EXPECT_EQ(meta[4].number, 25);
    // 7 is FLV's codec id for H.264, and the 10 below is the one for AAC. The same numbers return
    // as nibbles in the first byte of the media tags.
    EXPECT_EQ(meta[5].number, 7);
    EXPECT_EQ(meta[7].number, 48000);
    EXPECT_EQ(meta[8].number, 16);
    EXPECT_EQ(meta[9].number, 1);
    EXPECT_EQ(meta[10].number, 10);
    EXPECT_EQ(meta[11].text, "1700000000000");

    // Sequence headers: avcC and the AudioSpecificConfig.
    ASSERT_EQ(tags[1].type, 9);
    std::vector<uint8_t> avcc;
    ASSERT_TRUE(build_avcc(video.extradata.data(), video.extradata.size(), avcc));
    // 0x17 is frame type 1 (key) in the high nibble and codec 7 in the low one. Packet type 0
    // marks a sequence header, and three bytes of composition time follow, so the avcC record
    // starts at byte 5.
    std::vector<uint8_t> expected_video = {0x17, 0, 0, 0, 0};
    expected_video.insert(expected_video.end(), avcc.begin(), avcc.end());
    EXPECT_EQ(hex(tags[1].data), hex(expected_video));
    EXPECT_EQ(tags[1].data[5], 1);
    ASSERT_EQ(tags[2].type, 8);
    // 0xAF is format 10, rate code 3, 16-bit and stereo (1010 11 1 1). Rate code 3 nominally means
    // 44 kHz, yet it is expected here for 48000 Hz: for AAC these bits are fixed, and the real
    // rate is in the AudioSpecificConfig.
    std::vector<uint8_t> expected_audio = {0xAF, 0};
    expected_audio.insert(expected_audio.end(), audio.extradata.begin(), audio.extradata.end());
    EXPECT_EQ(hex(tags[2].data), hex(expected_audio));

    // Frame tags: flags, packet type, composition time 0, length-prefixed units.
    const int64_t first_us = std::min(video.frames[0].pts_us, audio.frames[0].pts_us);
    size_t v = 0, a = 0;
    // Skips the three header tags and the closing end-of-sequence tag. v and a advance separately,
    // so this checks the order within a stream and not how the two streams are interleaved.
    for (size_t i = 3; i + 1 < tags.size(); ++i) {
        const flv_tag& t = tags[i];
        if (t.type == 9) {
            ASSERT_LT(v, video.frames.size());
            EXPECT_EQ(t.data[0], video.frames[v].key ? 0x17 : 0x27);
            EXPECT_EQ(hex(std::vector<uint8_t>(t.data.begin() + 1, t.data.begin() + 5)), "01 00 00 00");
            std::vector<uint8_t> units;
            // The tag must hold exactly the frame's units with lengths in place of start codes.
            // The four-iterator std::equal also compares the sizes, so extra bytes at the end of
            // the tag fail too.
            annexb_to_length_prefixed(video.frames[v].data.data(), video.frames[v].data.size(), units);
            EXPECT_TRUE(std::equal(units.begin(), units.end(), t.data.begin() + 5, t.data.end()));
            EXPECT_EQ(t.ts, av_rescale(video.frames[v].pts_us - first_us, 1, 1000));
            ++v;
        } else {
            ASSERT_EQ(t.type, 8);
            EXPECT_EQ(t.data[0], 0xAF);
            EXPECT_EQ(t.data[1], 1);
            EXPECT_EQ(t.data.size(), audio.frames[a].data.size() + 2);
            ++a;
        }
    }
    EXPECT_EQ(v, video.frames.size());
    EXPECT_EQ(a, audio.frames.size());
    // End of sequence at the last video time.
    EXPECT_EQ(tags.back().type, 9);
    // Packet type 2 is the end of sequence. It has the key-frame flag and a zero composition time,
    // but no units.
    EXPECT_EQ(hex(tags.back().data), "17 02 00 00 00");
    EXPECT_EQ(tags.back().ts, av_rescale(video.frames.back().pts_us - first_us, 1, 1000));

    // ffprobe decodes it.
    const std::string path = write_temp_file(r.bytes, ".flv");
    const std::string probe = unit_support::shell_output("ffprobe -v error -count_frames -show_entries "
                                          "stream=codec_name,nb_read_frames -of csv=p=0 '" + path + "'");
    EXPECT_NE(probe.find("h264,50"), std::string::npos) << probe;
    std::smatch m;
    // The video count has to be 50, while the audio count may fall short by up to two frames, so
    // it is captured as a number and compared below.
    ASSERT_TRUE(std::regex_search(probe, m, std::regex("aac,(\\d+)"))) << probe;
    EXPECT_GE(std::stoi(m[1]), int(audio.frames.size()) - 2);
    std::remove(path.c_str());
}

// A writer that continues an earlier one's stream (its time far from 0, as after a
// restart of the stream) stamps its sequence headers with the time of the first
// frame they precede; a writer that starts at 0 keeps them at 0.
TEST(flv_writer, sequence_headers_carry_the_time_of_the_first_frame)
{
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream("aac");
    // The second start is 1440000000 us, which is 1440000 ms or 24 minutes. A header left at 0
    // would then stand far from its first frame, which the start at 0 cannot reveal.
    for (const int64_t start_us : {int64_t(0), int64_t(1440000) * 1000}) {
        mux_follow_on follow;
        follow.start_us = start_us;
        const mux_result r = mux("flv", {{video_stream_of(video, 0), &video}, {audio_stream_of(audio, 0), &audio}},
                                 {}, {}, 0, 8192, follow);
        ASSERT_EQ(r.open_result, 0);
        std::vector<flv_tag> tags;
        ASSERT_TRUE(parse_flv(r.bytes, tags));
        ASSERT_GE(tags.size(), 4u);
        EXPECT_EQ(tags[0].type, 18);
        EXPECT_EQ(tags[0].ts, 0u);
        ASSERT_EQ(tags[1].type, 9);
        ASSERT_EQ(tags[1].data[1], 0) << "video sequence header";
        ASSERT_EQ(tags[2].type, 8);
        ASSERT_EQ(tags[2].data[1], 0) << "audio sequence header";
        // The first frame may be off by a millisecond from rounding, but the two headers must
        // match its tag exactly. The metadata tag stays at 0 in both runs.
        EXPECT_NEAR(double(tags[3].ts), double(start_us / 1000), 1.0);
        EXPECT_EQ(tags[1].ts, tags[3].ts) << start_us;
        EXPECT_EQ(tags[2].ts, tags[3].ts) << start_us;
    }
}

TEST(flv_writer, hevc_tags_decode_from_hvcc)
{
    const encoded_stream& video = test_stream("hevc");
    const encoded_stream& audio = test_stream("aac");
    const mux_result r = mux_flv(video, audio);
    ASSERT_EQ(r.open_result, 0);
    ASSERT_EQ(r.write_errors, 0);
    std::vector<flv_tag> tags;
    ASSERT_TRUE(parse_flv(r.bytes, tags));
    uint32_t count = 0;
    const auto meta = parse_metadata(tags[0].data, count);
    for (const amf_entry& e : meta) {
        if (e.name == "videocodecid") {
            EXPECT_EQ(e.number, 12);
        }
        if (e.name == "audiocodecid") {
            EXPECT_EQ(e.number, 10);
        }
    }
    ASSERT_EQ(tags[1].type, 9);
    // 0x1C is a key frame with codec id 12, the value used for HEVC. The sixth byte is already the
    // version of the hvcC record, so the record begins at offset 5 as avcC does.
    EXPECT_EQ(hex(std::vector<uint8_t>(tags[1].data.begin(), tags[1].data.begin() + 6)), "1C 00 00 00 00 01");
    const std::vector<uint8_t> hvcc(tags[1].data.begin() + 5, tags[1].data.end());
    EXPECT_EQ(hvcc[21] & 3, 3) << "4-byte lengths";
    EXPECT_GE(hvcc[22], 3) << "VPS, SPS and PPS arrays";
    // The top bit of an array's first byte is array_completeness and the low six are the NAL unit
    // type. A plain 32 therefore means a VPS array with the bit clear; with the bit set it would
    // read 160.
    EXPECT_EQ(hvcc[23], 32) << "array_completeness 0";

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    // libavcodec may read past the end of extradata, so the buffer needs zeroed padding. It must
    // come from av_malloc's family because the context owns it and frees it in
    // avcodec_free_context.
    dec->extradata = static_cast<uint8_t*>(av_mallocz(hvcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(dec->extradata, hvcc.data(), hvcc.size());
    dec->extradata_size = int(hvcc.size());
    ASSERT_EQ(avcodec_open2(dec, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int sent = 0, decoded = 0;
    // Takes out all the pictures that are ready. It runs after each packet because a decoder with
    // undrained output may refuse the next one with EAGAIN, which would fail the send check.
    auto receive = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            EXPECT_EQ(frame->decode_error_flags, 0);
            ++decoded;
            av_frame_unref(frame);
        }
    };
    for (size_t i = 2; i < tags.size(); ++i) {
        const flv_tag& t = tags[i];
        // Passes over audio and the end-of-sequence tag, whose packet type is 2; only coded frames
        // go to the decoder.
        if (t.type != 9 || t.data[1] != 1)
            continue;
        // The test stream has a key frame every 10 pictures: 0, 10, 20 and so on carry 0x1C, the
        // ones between 0x2C.
        EXPECT_EQ(t.data[0], sent % 10 == 0 ? 0x1C : 0x2C);
        // The 5 bytes of FLV header are dropped. The rest goes in with its length prefixes, which
        // the decoder can split because its extradata is an hvcC record and not Annex B.
        ASSERT_EQ(av_new_packet(pkt, int(t.data.size() - 5)), 0);
        memcpy(pkt->data, t.data.data() + 5, t.data.size() - 5);
        pkt->pts = t.ts;
        EXPECT_EQ(avcodec_send_packet(dec, pkt), 0);
        av_packet_unref(pkt);
        ++sent;
        receive();
    }
    // A null packet starts draining. Pictures held back for reordering come out only now, and
    // without it decoded could stay below sent.
    avcodec_send_packet(dec, nullptr);
    receive();
    EXPECT_EQ(sent, 50);
    EXPECT_EQ(decoded, sent);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    EXPECT_EQ(hex(tags.back().data), "17 02 00 00 00") << "the H.264 value, also for H.265";
}

// Writes single packets with given times into a video-only or audio-only writer.
class flv_packets : public ::testing::Test {
protected:
    // Creates a new writer with a single stream that sends its output to cap. It has to come
    // before write() and tags(), since writer is null until then.
    int open(const writer_stream& s)
    {
        writer = make_container_writer("flv");
        writer_setup setup;
        setup.io = cap.io;
        return writer->open(setup, {s}, nullptr);
    }
    // Hands over one packet and returns the writer's result, so a test can expect a refusal. Times
    // are in milliseconds, and stream_index keeps its default because there is just one stream.
    int write(const std::vector<uint8_t>& d, int64_t pts, int64_t dts, bool key = true)
    {
        writer_packet p;
        p.data = d.data();
        p.size = int(d.size());
        p.pts = pts;
        p.dts = dts;
        p.key = key;
        return writer->write_interleaved(p);
    }
    // Closes the writer and parses everything captured, so it belongs at the end of a test, after
    // the last write(). The flush comes after close because the final tags may still sit in the
    // AVIO buffer.
    std::vector<flv_tag> tags()
    {
        writer->close();
        avio_flush(cap.io);
        std::vector<flv_tag> t;
        EXPECT_TRUE(parse_flv(cap.bytes, t));
        return t;
    }
    // Declared before writer so that it is destroyed after it: the writer holds a pointer to
    // cap.io.
    capture_io cap{8192};
    std::unique_ptr<container_writer> writer;
};

TEST_F(flv_packets, composition_time_and_dts_order)
{
    const encoded_stream& video = test_stream("h264");
    ASSERT_EQ(open(video_stream_of(video, 0)), 0);
    // PTS 1040 less DTS 1000 is a composition time of 40, the 00 00 28 checked below, while the
    // tag itself is stamped with the DTS. The next packet repeats DTS 1000, which is allowed.
    EXPECT_EQ(write(video.frames[0].data, 1040, 1000), 0);
    EXPECT_EQ(write(video.frames[1].data, 1000, 1000, false), 0);
    EXPECT_LT(write(video.frames[2].data, 900, 900, false), 0) << "before the first packet's DTS";
    const auto t = tags();
    ASSERT_EQ(t.size(), 5u);  // metadata, sequence header, two frames, end of sequence
    EXPECT_EQ(hex(std::vector<uint8_t>(t[2].data.begin(), t[2].data.begin() + 5)), "17 01 00 00 28");
    EXPECT_EQ(t[2].ts, 1000u);
    EXPECT_EQ(t[3].data[0], 0x27);
    // The end tag takes the time of the last accepted frame. The refused packet at 900 leaves no
    // trace, neither a tag nor a time.
    EXPECT_EQ(t[4].ts, 1000u);
}

TEST_F(flv_packets, adts_frames_are_refused_first_and_warned_later)
{
    const encoded_stream& raw = test_stream("aac");
    const encoded_stream& adts = test_stream("aac_adts");
    ASSERT_EQ(open(audio_stream_of(raw, 0)), 0);
    // While nothing has been written an ADTS frame is an error. Once a raw frame has gone through,
    // another ADTS frame is accepted and gets its tag, so the four tags include the one at 42 but
    // none for this packet.
    EXPECT_LT(write(adts.frames[0].data, 0, 0), 0);
    EXPECT_EQ(write(raw.frames[0].data, 21, 21), 0);
    EXPECT_EQ(write(adts.frames[1].data, 42, 42), 0);
    EXPECT_EQ(tags().size(), 4u);  // metadata, sequence header, two frames; no video end tag
}

TEST(flv_writer, annexb_start_codes_become_4_byte_lengths)
{
    // Mixes 3-byte and 4-byte start codes. The extra zero of the 4-byte one belongs to the start
    // code and not to the unit before it, so 67 AA gets length 2 and not 3.
    const uint8_t in[] = {0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0xCC, 0, 0, 1, 0x65, 0x01};
    std::vector<uint8_t> out;
    annexb_to_length_prefixed(in, sizeof in, out);
    EXPECT_EQ(hex(out), "00 00 00 02 67 AA 00 00 00 03 68 BB CC 00 00 00 02 65 01");
}

TEST(flv_writer, chunks_of_at_most_the_buffer)
{
    const mux_result r = mux_flv(test_stream("h264"), test_stream("aac"), {}, 8192);
    ASSERT_EQ(r.open_result, 0);
    ASSERT_GT(r.chunks.size(), 2u);
    // The last chunk is left out because it holds whatever remains and may be shorter. The check
    // for more than two chunks makes sure that at least two full ones are compared.
    for (size_t i = 0; i + 1 < r.chunks.size(); ++i)
        EXPECT_EQ(r.chunks[i], 8192);
}

TEST(flv_writer, streams_flv_cannot_carry_fail_the_open_without_writing)
{
    const encoded_stream& h264 = test_stream("h264");
    writer_stream v = video_stream_of(h264, 0);
    // The bad streams are copies with one or two fields changed. This one says HEVC but keeps
    // H.264 extradata, and mp3_32k further down takes its two channels from opus.
    writer_stream hevc_no_sets = v;
    hevc_no_sets.codec_id = AV_CODEC_ID_HEVC;
    hevc_no_sets.extradata = h264.extradata;  // no VPS
    writer_stream opus;
    opus.type = AVMEDIA_TYPE_AUDIO;
    opus.codec_id = AV_CODEC_ID_OPUS;
    opus.sample_rate = 48000;
    opus.channels = 2;
    writer_stream mp3_32k = opus;
    mp3_32k.codec_id = AV_CODEC_ID_MP3;
    mp3_32k.sample_rate = 32000;
    writer_stream aac = audio_stream_of(test_stream("aac"), 0);
    struct bad_case {
        const char* name;
        std::vector<writer_stream> streams;
        std::map<std::string, std::string> options;
    };
    // The other streams in a case are ones FLV can carry, so the failure comes from the named
    // fault. The last case has good streams and fails through its option alone.
    const bad_case cases[] = {
        {"two video streams", {v, v}, {}},
        {"two audio streams", {v, aac, aac}, {}},
        {"opus audio", {v, opus}, {}},
        {"mp3 at 32 kHz", {v, mp3_32k}, {}},
        {"hevc without parameter sets", {hevc_no_sets, aac}, {}},
        {"bad flvflags", {v, aac}, {{"flvflags", "+nonsense"}}},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_io cap;
        auto w = make_container_writer("flv");
        AVDictionary* opts = nullptr;
        for (const auto& o : c.options)
            av_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
        writer_setup setup;
        setup.io = cap.io;
        EXPECT_LT(w->open(setup, c.streams, &opts), 0);
        // open() gets the dictionary by address and may change it, so it is freed through the same
        // pointer after the call, whatever is left in it.
        av_dict_free(&opts);
        // Closing after a failed open must succeed and add nothing. The flush then brings out
        // bytes that might be waiting in the AVIO buffer, without which the empty check would
        // prove little.
        EXPECT_EQ(w->close(), 0);
        avio_flush(cap.io);
        EXPECT_TRUE(cap.bytes.empty());
    }
}

}  // namespace

namespace {

// Packets handed over stream by stream leave in dts order across the streams; a
// stream that never delivers holds the others back only up to the queue bound.
TEST(container_writer, interleaves_by_dts_and_bounds_the_queue)
{
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream("aac");
    // Runs with a limit of half a second and with 0, which means no limit. Both streams deliver
    // here, so the order must be the same.
    for (int64_t delta : {int64_t(500000), int64_t(0)}) {
        SCOPED_TRACE(delta);
        capture_io cap(8192);
        auto w = make_container_writer("flv");
        writer_setup setup;
        setup.io = cap.io;
        setup.max_interleave_delta_us = delta;
        ASSERT_EQ(w->open(setup, {video_stream_of(video, 0), audio_stream_of(audio, 0)}, nullptr), 0);
        auto write = [&](int stream, const encoded_frame& f, int64_t ts) {
            writer_packet p;
            p.stream_index = stream;
            p.data = f.data.data();
            p.size = int(f.data.size());
            p.pts = p.dts = ts;
            p.key = stream == 1 || f.key;
            return w->write_interleaved(p);
        };
        // All the video goes in first, at 0, 40 and 80, then audio at 10 and 50. Writing on
        // arrival would give 0, 40, 80 before any audio, so the expected order needs the queue to
        // wait for the second stream.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(write(0, video.frames[size_t(i)], i * 40), 0);
        ASSERT_EQ(write(1, audio.frames[0], 10), 0);
        ASSERT_EQ(write(1, audio.frames[1], 50), 0);
        ASSERT_EQ(w->close(), 0);
        avio_flush(cap.io);
        std::vector<flv_tag> tags;
        ASSERT_TRUE(parse_flv(cap.bytes, tags));
        std::vector<uint32_t> order;
        for (size_t i = 3; i + 1 < tags.size(); ++i)
            order.push_back(tags[i].ts);
        EXPECT_EQ(order, (std::vector<uint32_t>{0, 10, 40, 50, 80}));
    }

    // Only video, no interleaving limit, an audio stream that stays silent.
    capture_io cap(8192);
    auto w = make_container_writer("flv");
    writer_setup setup;
    setup.io = cap.io;
    setup.max_interleave_delta_us = 0;
    ASSERT_EQ(w->open(setup, {video_stream_of(video, 0), audio_stream_of(audio, 0)}, nullptr), 0);
    avio_flush(cap.io);
    // The baseline is taken after a flush, so any growth later comes from packets and not from
    // what open() left in the buffer.
    const size_t header_bytes = cap.bytes.size();
    writer_packet p;
    p.data = video.frames[1].data.data();
    p.size = int(video.frames[1].data.size());
    // The same frame is sent again with times 0 to 999. With no time limit set, only the number of
    // waiting packets can end the wait for the audio.
    for (int i = 0; i < 1000; ++i) {
        p.pts = p.dts = i;
        ASSERT_EQ(w->write_interleaved(p), 0);
    }
    avio_flush(cap.io);
    EXPECT_EQ(cap.bytes.size(), header_bytes) << "all held while the audio may still come";
    // The 1001st packet exceeds the bound, so output has to start although the audio stream has
    // still sent nothing.
    p.pts = p.dts = 1000;
    ASSERT_EQ(w->write_interleaved(p), 0);
    avio_flush(cap.io);
    EXPECT_GT(cap.bytes.size(), header_bytes);
    w->close();
}

}  // namespace

namespace {

// On a seekable output the trailer rewrites "duration" and "filesize"; MP3 audio
// carries the flags byte of its rate and channels and ffprobe reads it.
TEST(flv_writer, seekable_file_gets_duration_and_size_and_mp3_audio)
{
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& mp3 = test_stream("mp3");
    // Creates an empty file just for its path. It is then opened through avio_open, which gives
    // the writer a seekable output, so the trailer can go back and fill in the metadata values.
    const std::string path = write_temp_file({}, ".flv");
    AVIOContext* io = nullptr;
    ASSERT_GE(avio_open(&io, path.c_str(), AVIO_FLAG_WRITE), 0);
    auto w = make_container_writer("flv");
    writer_setup setup;
    setup.io = io;
    setup.max_interleave_delta_us = 500000;
    ASSERT_EQ(w->open(setup, {video_stream_of(video, 0), audio_stream_of(mp3, 0)}, nullptr), 0);
    int64_t last_ms = 0;
    for (size_t i = 0; i < video.frames.size(); ++i) {
        writer_packet p;
        p.data = video.frames[i].data.data();
        p.size = int(video.frames[i].data.size());
        p.pts = p.dts = last_ms = int64_t(i) * 40;
        p.duration = 40;
        p.key = video.frames[i].key;
        ASSERT_EQ(w->write_interleaved(p), 0);
        // Pairs one MP3 frame with each video frame, so the MP3 stream needs at least as many
        // frames as the video. Its times are 5 ms later, which keeps the two streams interleaved.
        const encoded_frame& a = mp3.frames[i];
        p.stream_index = 1;
        p.data = a.data.data();
        p.size = int(a.data.size());
        p.pts = p.dts = int64_t(i) * 40 + 5;
        // p is reused from the video packet, so the duration has to be cleared. Left at 40, the
        // last audio packet would end at 1965 + 40 = 2005 ms, past the video's end at 2000 ms.
        p.duration = 0;
        p.key = true;
        ASSERT_EQ(w->write_interleaved(p), 0);
    }
    ASSERT_EQ(w->close(), 0);
    // Comes after the writer's close, which still needs the output for its trailer, and before the
    // file is read back, so that buffered bytes are on disk.
    avio_closep(&io);

    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<flv_tag> tags;
    ASSERT_TRUE(parse_flv(bytes, tags));
    uint32_t count = 0;
    for (const amf_entry& e : parse_metadata(tags[0].data, count)) {
        if (e.name == "duration") {
            // With 50 frames the last video pts is 49 * 40 = 1960 ms, and adding 40 gives 2.0
            // seconds.
            EXPECT_DOUBLE_EQ(e.number, double(last_ms + 40) / 1000.0) << "last video pts + its duration";
        }
        if (e.name == "filesize") {
            EXPECT_EQ(e.number, double(bytes.size()));
        }
        if (e.name == "audiocodecid") {
            EXPECT_EQ(e.number, 2);
        }
    }
    for (size_t i = 1; i < tags.size(); ++i) {
        if (tags[i].type == 8) {
            // Format 2, rate code 3, 16-bit and stereo pack as 0010 11 1 1. Unlike with AAC, the
            // rate bits describe the real stream here.
            EXPECT_EQ(tags[i].data[0], 0x2F) << "MP3, 44/48 kHz, 16-bit, stereo";
        }
    }
    const std::string probe = unit_support::shell_output("ffprobe -v error -count_frames -show_entries "
                                          "stream=codec_name,nb_read_frames -of csv=p=0 '" + path + "'");
    EXPECT_NE(probe.find("h264,50"), std::string::npos) << probe;
    EXPECT_NE(probe.find("mp3,50"), std::string::npos) << probe;
    std::remove(path.c_str());
}

}  // namespace
