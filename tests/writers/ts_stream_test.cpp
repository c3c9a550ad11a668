// The MPEG-TS writer's packets: PES headers, access unit delimiters, PCR in variable
// and constant rate, null and PCR-only packets, the chunks its byte output sees, and
// the refusals of bad streams, options and packets.
#include <gtest/gtest.h>

#include <algorithm>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include "outputs/avc_config.h"
#include "writer_test_support.h"

namespace {

// The first n bytes as a vector for hex comparison; the caller makes sure that p has that many.
std::vector<uint8_t> head(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// A copy cut to at most n frames that keeps the extradata and format fields; a larger n keeps all
// frames.
encoded_stream with_frames(const encoded_stream& e, size_t n)
{
    encoded_stream c = e;
    c.frames.resize(std::min(n, c.frames.size()));
    return c;
}

TEST(ts_stream, pes_headers_aud_and_vbr_pcr)
{
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream("aac_adts");
    const mux_result r = mux("mpegts", {{video_stream_of(video, 100), &video}, {audio_stream_of(audio, 200), &audio}},
                             {}, {}, 300000);
    ASSERT_EQ(r.open_result, 0);
    ASSERT_EQ(r.write_errors, 0);
    const auto packets = parse_ts(r.bytes);
    const int64_t d = 27000;  // max_delay 0.3 s in 90 kHz ticks

    // Every first packet of a video PES carries the PCR (dts - D) * 300, with dts the
    // frame time + 2D; key frames set the random access indicator.
    const int64_t first_us = std::min(video.frames[0].pts_us, audio.frames[0].pts_us);
    // Times count from the earliest frame of either stream, as audio may start before the video. A
    // picture 40 ms after that point gets DTS 54000 + 3600 = 57600, and so a PCR of (57600 -
    // 27000) * 300 = 9180000.
    auto video_dts = [&](size_t i) {
        return 2 * d + av_rescale(video.frames[i].pts_us - first_us, 90000, 1000000);
    };
    // Counts PES starts and doubles as the index of the encoded frame, which works because each
    // picture has its own PES.
    int video_pes = 0;
    for (const ts_packet& p : packets) {
        if (p.pid == 200) {
            EXPECT_EQ(p.pcr, -1) << "audio carries no PCR while a video stream exists";
        }
        if (p.pid != 100)
            continue;
        if (!p.pusi) {
            EXPECT_EQ(p.pcr, -1);
            continue;
        }
        const int64_t dts = video_dts(size_t(video_pes));
        EXPECT_EQ(p.pcr, (dts - d) * 300) << "PES " << video_pes;
        EXPECT_EQ(p.random_access, video.frames[size_t(video_pes)].key);
        ++video_pes;
    }
    EXPECT_EQ(video_pes, 50);

    // Video PES header: stream id E0, length 0, PTS only; then the inserted AUD.
    const auto video_pes_data = pes_of(packets, 100);
    const uint8_t* h = video_pes_data[0].data();
    EXPECT_EQ(hex(head(h, 9)), "00 00 01 E0 00 00 80 80 05");
    EXPECT_EQ(h[9] & 0xF1, 0x21) << "PTS only";
    // The 33 bits of the PTS are spread over five bytes, with marker bits that the shifts drop.
    // For 54000 the last three parts are 1, 165 and 112: 1 * 32768 + 165 * 128 + 112.
    const int64_t pts = int64_t((h[9] >> 1) & 7) << 30 | int64_t(h[10]) << 22 | int64_t(h[11] >> 1) << 15 |
                        int64_t(h[12]) << 7 | h[13] >> 1;
    EXPECT_EQ(pts, video_dts(0));
    // The PES header takes 9 + 5 = 14 bytes and the delimiter 6, so the encoder's own data starts
    // at byte 20.
    EXPECT_EQ(hex(head(h + 14, 6)), "00 00 00 01 09 F0");
    // The rest is the encoder's frame as it was.
    EXPECT_TRUE(std::equal(video.frames[0].data.begin(), video.frames[0].data.end(),
                           video_pes_data[0].begin() + 20));

    // Audio PES: stream id C0, a length, PTS, and ADTS frames gathered into one PES.
    const auto audio_pes = pes_of(packets, 200);
    ASSERT_FALSE(audio_pes.empty());
    const std::vector<uint8_t>& a = audio_pes[0];
    EXPECT_EQ(hex(head(a.data(), 9)), "00 00 01 C0 " + hex(head(a.data() + 4, 2)) + " 80 80 05");
    // The length counts what follows its own field: three bytes of flags and header size plus five
    // of PTS, so the audio payload is pes_len - 8.
    const size_t pes_len = size_t(a[4] << 8 | a[5]);
    size_t frames_len = 0, frames = 0;
    // Adds up whole encoded frames until they cover the payload. Exact equality afterwards shows
    // that the PES ends on a frame boundary.
    while (frames_len < pes_len - 8 && frames < audio.frames.size())
        frames_len += audio.frames[frames++].data.size();
    EXPECT_EQ(frames_len, pes_len - 8);
    EXPECT_GT(frames, 1u);
    // With the 14 header bytes, 2930 makes 2944, which is exactly 16 packets of 184 payload bytes.
    EXPECT_LE(pes_len - 8, 2930u);
    EXPECT_EQ(a[14], 0xFF);
    EXPECT_EQ(a[15] & 0xF0, 0xF0);

    // Continuity counters run per PID from 0.
    std::map<int, int> cc;
    // The counter has four bits, so 15 is followed by 0. The first packet of each PID has to carry
    // 0, as no earlier writer's state is passed in.
    for (const ts_packet& p : packets) {
        auto it = cc.find(p.pid);
        const int expected = it == cc.end() ? 0 : (it->second + 1) & 15;
        EXPECT_EQ(p.cc, expected) << "pid " << p.pid;
        cc[p.pid] = p.cc;
    }
}

TEST(ts_stream, access_unit_delimiters_and_parameter_sets)
{
    const encoded_stream& h264 = test_stream("h264");
    const encoded_stream& hevc = test_stream("hevc");
    const std::vector<uint8_t> h264_aud = {0, 0, 0, 1, 0x09, 0xF0};
    const std::vector<uint8_t> hevc_aud = {0, 0, 0, 1, 0x46, 0x01, 0x50};

    // A key frame without its parameter sets gets the extradata behind the AUD.
    encoded_stream bare = with_frames(h264, 1);
    // Cuts away everything in front of the first IDR slice (type 5), leaving a key frame whose
    // parameter sets exist only in the extradata.
    for (const nal_unit& n : split_annexb(bare.frames[0].data.data(), bare.frames[0].data.size())) {
        if (h264_nal_type(n) == 5) {
            const uint8_t* end = bare.frames[0].data.data() + bare.frames[0].data.size();
            // Stepping back three bytes keeps the 00 00 01 start code. The new vector is built
            // before it replaces the old one, so the copy reads valid memory; afterwards n and end
            // point into released storage, and the loop has to stop.
            bare.frames[0].data = std::vector<uint8_t>(n.data - 3, end);
            break;
        }
    }
    // A frame that already starts with an AUD is left alone.
    encoded_stream with_aud = with_frames(h264, 1);
    with_aud.frames[0].data.insert(with_aud.frames[0].data.begin(), h264_aud.begin(), h264_aud.end());
    encoded_stream hevc_one = with_frames(hevc, 1);
    encoded_stream hevc_with_aud = hevc_one;
    hevc_with_aud.frames[0].data.insert(hevc_with_aud.frames[0].data.begin(), hevc_aud.begin(), hevc_aud.end());

    struct aud_case {
        const char* name;
        const encoded_stream* in;
        std::vector<uint8_t> expected;
    };
    // The order matters to a decoder: delimiter first, then the parameter sets, then the slice
    // that refers to them.
    std::vector<uint8_t> bare_expected = h264_aud;
    bare_expected.insert(bare_expected.end(), h264.extradata.begin(), h264.extradata.end());
    bare_expected.insert(bare_expected.end(), bare.frames[0].data.begin(), bare.frames[0].data.end());
    std::vector<uint8_t> hevc_expected = hevc_aud;
    hevc_expected.insert(hevc_expected.end(), hevc_one.frames[0].data.begin(), hevc_one.frames[0].data.end());
    // The rows hold pointers to the local streams above, so those must be complete before this
    // point and outlive the loop.
    const aud_case cases[] = {
        {"h264 key frame without parameter sets", &bare, bare_expected},
        {"h264 with aud", &with_aud, with_aud.frames[0].data},
        {"hevc", &hevc_one, hevc_expected},
        {"hevc with aud", &hevc_with_aud, hevc_with_aud.frames[0].data},
    };
    for (const aud_case& c : cases) {
        SCOPED_TRACE(c.name);
        const mux_result r = mux("mpegts", {{video_stream_of(*c.in, 100), c.in}}, {}, {}, 300000);
        ASSERT_EQ(r.open_result, 0);
        const auto pes = pes_of(parse_ts(r.bytes), 100);
        ASSERT_EQ(pes.size(), 1u);
        // One frame must give one PES: the 14-byte header plus exactly the expected bytes.
        // Checking the size first also keeps the comparison below within the data.
        ASSERT_EQ(pes[0].size(), 14 + c.expected.size());
        EXPECT_EQ(hex(std::vector<uint8_t>(pes[0].begin() + 14, pes[0].end())), hex(c.expected));
    }
}

TEST(ts_stream, audio_forms_in_pes)
{
    // Raw AAC with its AudioSpecificConfig gets an ADTS header; Opus the control header.
    const encoded_stream& aac = test_stream("aac");
    const encoded_stream& opus = test_stream("opus");
    const mux_result r = mux("mpegts", {{audio_stream_of(aac, 200), &aac}, {audio_stream_of(opus, 201), &opus}},
                             {}, {}, 300000);
    ASSERT_EQ(r.open_result, 0);
    const auto packets = parse_ts(r.bytes);
    const auto aac_pes = pes_of(packets, 200);
    ASSERT_FALSE(aac_pes.empty());
    // Skips the 14-byte PES header, as for video; the Opus check below does the same.
    const uint8_t* adts = aac_pes[0].data() + 14;
    EXPECT_EQ(adts[0], 0xFF);
    EXPECT_EQ(adts[1], 0xF1);
    // ADTS stores the audio object type minus one, so a stored 1 stands for type 2.
    EXPECT_EQ((adts[2] >> 6) + 1, 2) << "AAC-LC";
    EXPECT_EQ((adts[2] >> 2) & 0xF, 3) << "48 kHz";
    // The 13-bit length spans three bytes and includes the 7-byte header. A length of 300 is
    // stored as parts 0, 37 and 4: 37 * 8 + 4.
    const size_t frame_len = size_t((adts[3] & 3) << 11 | adts[4] << 3 | adts[5] >> 5);
    EXPECT_EQ(frame_len, aac.frames[0].data.size() + 7);

    const auto opus_pes = pes_of(packets, 201);
    ASSERT_FALSE(opus_pes.empty());
    // Opus travels as private stream 1, unlike the C0 audio stream id checked for AAC in the first
    // test.
    EXPECT_EQ(opus_pes[0][3], 0xBD);
    const uint8_t* ctrl = opus_pes[0].data() + 14;
    // An 11-bit prefix of 0x3FF followed by clear trim and extension flags gives the bytes 7F E0.
    EXPECT_EQ(ctrl[0], 0x7F);
    EXPECT_EQ(ctrl[1], 0xE0);
    // The size is a run of FF bytes, each worth 255, closed by a smaller byte: 600 would be FF FF
    // 5A, or 255 + 255 + 90. After the closing byte, i stands on the first byte of the Opus
    // packet.
    size_t size = 0, i = 2;
    while (ctrl[i] == 0xFF)
        size += 255, ++i;
    size += ctrl[i++];
    EXPECT_EQ(size, opus.frames[0].data.size());
    EXPECT_EQ(ctrl[i], opus.frames[0].data[0]);

    // With no video the first stream carries the PCR.
    EXPECT_GE(std::count_if(packets.begin(), packets.end(),
                            [](const ts_packet& p) { return p.pid == 200 && p.pcr >= 0; }),
              1);
}

// Gathered audio PES stay within pes_payload_size rounded to whole packets, and
// never beyond what an audio PES_packet_length can state.
TEST(ts_stream, audio_pes_sizes_follow_pes_payload_size)
{
    const encoded_stream& audio = test_stream("aac_adts");
    struct size_case {
        const char* option;
        size_t limit;
    };
    // Each limit plus the 14 header bytes fills whole packets of 184: 170 fills one, 2930 fills 16
    // and 65490 fills 356. One packet more than 356 would need a length of 65682, beyond the 65535
    // that the 16-bit field can hold.
    for (const size_case& c : {size_case{"0", 170}, size_case{"2930", 2930}, size_case{"2147483647", 65490}}) {
        SCOPED_TRACE(c.option);
        const mux_result r = mux("mpegts", {{audio_stream_of(audio, 200), &audio}}, {{"pes_payload_size", c.option}},
                                 {}, 10000000);
        ASSERT_EQ(r.open_result, 0);
        const auto pes = pes_of(parse_ts(r.bytes), 200);
        ASSERT_FALSE(pes.empty());
        size_t largest = 0;
        for (const auto& p : pes) {
            const size_t len = size_t(p[4] << 8 | p[5]);
            EXPECT_NE(len, 0u);
            // The six bytes in front of what the length counts are the start code, the stream id
            // and the length field itself.
            EXPECT_EQ(p.size(), len + 6);
            largest = std::max(largest, len - 8);
        }
        size_t largest_frame = 0;
        for (const auto& f : audio.frames)
            largest_frame = std::max(largest_frame, f.data.size());
        // A frame is not split across PES, so one that is larger than the limit may exceed it
        // alone. The lower bound below shows that the option is really used and frames are
        // gathered towards it.
        EXPECT_LE(largest, std::max(c.limit, largest_frame));
        EXPECT_GT(largest, c.limit / 2);
    }
}

TEST(ts_stream, constant_rate_holds_the_mux_rate)
{
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream("aac_adts");
    const int rate = 3000000;
    const mux_result r = mux("mpegts", {{video_stream_of(video, 100), &video}, {audio_stream_of(audio, 200), &audio}},
                             {{"muxrate", std::to_string(rate)}, {"pcr_period", "2"}}, {}, 2000000);
    ASSERT_EQ(r.open_result, 0);
    const auto packets = parse_ts(r.bytes);

    int64_t first_pcr = -1, last_pcr = -1;
    size_t first_at = 0, last_at = 0;
    // since_pcr counts video packets including the one with the PCR, so a value of 3 means every
    // third video packet carries one.
    int nulls = 0, pcr_only = 0, since_pcr = 0, max_gap = 0, gaps_of_3 = 0;
    // The table gaps count all packets that carry no tables, null packets included. At 3 Mbit/s
    // about 1994.7 packets pass per second, so 199 of them are 0.1 s and 997 are half a second.
    int since_pat = 0, max_pat_gap = 0, since_sdt = 0, max_sdt_gap = 0, sdt_gaps = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const ts_packet& p = packets[i];
        if (p.pid == 0x1FFF) {
            ++nulls;
            // A null packet has payload only, a counter of 0 and FF filling.
            EXPECT_EQ(hex(head(p.raw, 5)), "47 1F FF 10 FF");
        }
        const bool si = p.pid == 0 || p.pid == 0x11 || p.pid == 0x14 || p.pid == 0x1000;
        if (p.pid == 0) {
            max_pat_gap = std::max(max_pat_gap, since_pat);
            since_pat = 0;
        } else if (p.pid == 0x11) {
            max_sdt_gap = std::max(max_sdt_gap, since_sdt);
            // Counts gaps that reach the upper bound exactly. At least one is required below, so
            // tables sent far too often would fail the test as well.
            sdt_gaps += since_sdt == 997;
            since_sdt = 0;
        } else if (!si) {
            ++since_pat;
            ++since_sdt;
        }
        if (p.pid != 100)
            continue;
        ++since_pcr;
        if (p.pcr < 0)
            continue;
        if (first_pcr >= 0) {
            max_gap = std::max(max_gap, since_pcr);
            gaps_of_3 += since_pcr == 3;
        }
        since_pcr = 0;
        // The PCR of the output position: (offset + 11) * 8 * 27 MHz / rate + 2 s.
        const int64_t offset = int64_t(i) * 188;
        // At this rate one byte lasts 8 * 27000000 / 3000000 = 72 ticks, and 54000000 ticks are
        // the 2 s delay. Packet 100 starts at byte 18800, so its PCR is 18811 * 72 + 54000000 =
        // 55354392. Null packets count in the position, so i has to run over every packet.
        EXPECT_EQ(p.pcr, (offset + 11) * 72 + 54000000) << "packet " << i;
        if (!p.has_payload) {
            ++pcr_only;
            // With no payload the adaptation field fills the packet: 188 less the 4-byte header
            // and the length byte itself is 183. The flags byte 0x10 announces a PCR and nothing
            // else.
            EXPECT_EQ(p.raw[4], 183);
            EXPECT_EQ(p.raw[5], 0x10);
        }
        if (first_pcr < 0)
            first_pcr = p.pcr, first_at = i;
        last_pcr = p.pcr, last_at = i;
    }
    EXPECT_GT(nulls, 100) << "the 200 kbit/s content is filled up to the rate";
    EXPECT_GT(pcr_only, 0);
    EXPECT_LE(max_gap, 3);
    // A 2 ms period is just under four packets at this rate, which rounds down to the bound of 3;
    // reaching it often shows that PCRs are not simply sent with every packet.
    EXPECT_GT(gaps_of_3, 30);
    EXPECT_LE(max_pat_gap, 199);
    EXPECT_LE(max_sdt_gap, 997);
    EXPECT_GE(sdt_gaps, 1);

    // Bytes over time: what lies between two PCRs, against the time between them.
    ASSERT_GT(last_at, first_at);
    // Both ends are PCR packets, so the packets between them and the clock difference cover the
    // same stretch. The 0.5 % tolerance is 15000 bit/s.
    const double seconds = double(last_pcr - first_pcr) / 27e6;
    const double measured = double(last_at - first_at) * 188 * 8 / seconds;
    EXPECT_NEAR(measured, rate, rate * 0.005);
    EXPECT_GT(seconds, 1.5);
}

TEST(ts_stream, time_stamp_jumps_never_exceed_the_rate_in_padding)
{
    // Two seconds of 25 frames/s video at a fixed 3 Mbit/s; the time stamps jump ahead
    // by an hour, then by 95 s, then back. The rate allows about 3 s of bytes (2 s of
    // frames, the 0.5 s start delay and one second of fill per jump at most), never
    // an hour of padding.
    const encoded_stream& video = test_stream("h264");
    const int rate = 3000000;
    capture_io cap;
    auto w = make_container_writer("mpegts");
    writer_setup setup;
    setup.io = cap.io;
    setup.max_delay_us = 500000;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "muxrate", std::to_string(rate).c_str(), 0);
    ASSERT_EQ(w->open(setup, {video_stream_of(video, 100)}, &options), 0);
    av_dict_free(&options);
    int64_t shift = 0;
    for (size_t i = 0; i < video.frames.size(); ++i) {
        // The shift is in 90 kHz ticks and stays until the next change: frames 10 to 19 lie an
        // hour ahead, 20 to 29 another 95 s further, and from 30 on the original times return, a
        // jump backwards of more than an hour.
        if (i == 10) shift = int64_t(3600) * 90000;
        if (i == 20) shift = int64_t(3695) * 90000;
        if (i == 30) shift = 0;
        writer_packet p;
        p.data = video.frames[i].data.data();
        p.size = int(video.frames[i].data.size());
        p.pts = p.dts = av_rescale(video.frames[i].pts_us, 90000, 1000000) + shift;
        p.key = video.frames[i].key;
        EXPECT_EQ(w->write_interleaved(p), 0) << "frame " << i;
    }
    // Hostile time stamps: far beyond any clock, and missing.
    const std::vector<uint8_t>& frame = video.frames[1].data;
    writer_packet hostile;
    hostile.data = frame.data();
    hostile.size = int(frame.size());
    // So close to the top of the range that converting it or adding a delay would overflow; the
    // writer has to return an error instead.
    hostile.pts = hostile.dts = INT64_MAX - 5;
    EXPECT_LT(w->write_interleaved(hostile), 0);
    hostile.pts = hostile.dts = AV_NOPTS_VALUE;
    // The result is left unchecked on purpose: either answer will do, as long as close still
    // succeeds and the size bounds below hold.
    w->write_interleaved(hostile);
    EXPECT_EQ(w->close(), 0);

    const double seconds_of_bytes = double(cap.bytes.size()) * 8 / rate;
    // Six seconds at this rate are 2250000 bytes, while padding out the hour would take
    // 1350000000.
    EXPECT_LT(seconds_of_bytes, 6.0) << cap.bytes.size() << " bytes";
    EXPECT_GT(seconds_of_bytes, 2.0) << "the rate is still filled between frames";
    // The PCR clock moves with the jumps, flagged as a discontinuity.
    int flagged = 0;
    // 0x80 in the flags byte is the discontinuity indicator, which tells a receiver that the clock
    // jump is intended.
    for (const ts_packet& p : parse_ts(cap.bytes))
        flagged += p.pid == 100 && p.has_af && (p.raw[5] & 0x80) != 0;
    EXPECT_GE(flagged, 2);
}

TEST(ts_stream, discontinuity_and_m2ts_options)
{
    const encoded_stream one = with_frames(test_stream("h264"), 2);
    const mux_result r = mux("mpegts", {{video_stream_of(one, 100), &one}},
                             {{"mpegts_flags", "+initial_discontinuity"}}, {}, 300000);
    ASSERT_EQ(r.open_result, 0);
    std::map<int, int> seen;
    for (const ts_packet& p : parse_ts(r.bytes)) {
        const bool first = seen[p.pid]++ == 0;
        // An adaptation field of length 0 has no flags byte, and raw[5] would then be payload;
        // hence the check of raw[4] first. Comparing with first makes the test fail both on a
        // missing mark and on one repeated later.
        const bool flagged = p.has_af && p.raw[4] > 0 && (p.raw[5] & 0x80);
        EXPECT_EQ(flagged, first) << "pid " << p.pid;
    }
    EXPECT_EQ(seen.size(), 5u);  // SDT, PAT, PMT, TDT (time zone 0 by default), video

    // m2ts: 192-byte packets, each behind a 4-byte arrival time.
    const mux_result m = mux("mpegts", {{video_stream_of(one, 100), &one}}, {{"mpegts_m2ts_mode", "1"}}, {}, 300000);
    ASSERT_EQ(m.open_result, 0);
    ASSERT_EQ(m.bytes.size() % 192, 0u);
    // The sync byte comes after the four bytes of arrival time, so it is looked for at offset 4 of
    // each 192.
    for (size_t off = 0; off < m.bytes.size(); off += 192)
        ASSERT_EQ(m.bytes[off + 4], 0x47) << off;
}

TEST(ts_stream, write_callback_sees_whole_chunks)
{
    const encoded_stream& video = test_stream("h264");
    for (int packets_per_chunk : {1, 7, 43}) {
        SCOPED_TRACE(packets_per_chunk);
        const int chunk = packets_per_chunk * 188;
        const mux_result r = mux("mpegts", {{video_stream_of(video, 100), &video}}, {}, {}, 300000, chunk);
        ASSERT_EQ(r.open_result, 0);
        // More than two chunks are required so that the loop below really compares some full ones.
        ASSERT_GT(r.chunks.size(), 2u);
        // Leaves out the last chunk, which may be shorter because closing flushes what remains; it
        // still has to hold whole packets.
        for (size_t i = 0; i + 1 < r.chunks.size(); ++i)
            ASSERT_EQ(r.chunks[i], chunk) << "chunk " << i;
        EXPECT_EQ(r.chunks.back() % 188, 0);
        EXPECT_LE(r.chunks.back(), chunk);
    }
}

TEST(ts_stream, bad_streams_and_options_fail_the_open_without_writing)
{
    const encoded_stream& video = test_stream("h264");
    writer_stream v = video_stream_of(video, 100);
    writer_stream a;
    a.type = AVMEDIA_TYPE_AUDIO;
    a.codec_id = AV_CODEC_ID_MP2;
    a.sample_rate = 48000;
    a.channels = 2;
    struct bad_case {
        const char* name;
        int video_id, audio_id;
        std::map<std::string, std::string> options;
    };
    // Each row is wrong in a single respect, so a failure to refuse it points to one check. Rows
    // about options use the valid PIDs 100 and 200.
    const bad_case cases[] = {
        {"pid 8191", 8191, 200, {}},
        {"duplicate pid", 100, 100, {}},
        {"pid of the pmt", 100, 4096, {}},
        {"pid of the sdt", 17, 200, {}},
        {"pid of the tdt", 100, 20, {}},
        {"pmt on the sdt pid", 100, 200, {{"mpegts_pmt_start_pid", "17"}}},
        {"muxrate not a number", 100, 200, {{"muxrate", "fast"}}},
        {"tables_version 32", 100, 200, {{"tables_version", "32"}}},
        {"start pid 15", 100, 200, {{"mpegts_start_pid", "15"}}},
        {"service id 0", 100, 200, {{"mpegts_service_id", "0"}}},
        {"unknown flag", 100, 200, {{"mpegts_flags", "+bogus"}}},
        {"negative pcr period", 100, 200, {{"pcr_period", "-1"}}},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_io cap;
        auto w = make_container_writer("mpegts");
        // The stream descriptions are shared by all rows, so both ids are set anew each time.
        v.id = c.video_id;
        a.id = c.audio_id;
        AVDictionary* opts = nullptr;
        for (const auto& o : c.options)
            av_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
        writer_setup setup;
        setup.io = cap.io;
        EXPECT_LT(w->open(setup, {v, a}, &opts), 0);
        // Frees whatever entries open has left in the dictionary; this is also fine for rows
        // without options, where opts may be null.
        av_dict_free(&opts);
        writer_packet p;
        p.data = video.frames[0].data.data();
        p.size = int(video.frames[0].data.size());
        p.pts = p.dts = 0;
        p.key = true;
        // After a refused open, writing and flushing have to fail, while close has to succeed even
        // when called twice, so that cleanup code can call it without knowing the state.
        EXPECT_LT(w->write_interleaved(p), 0);
        EXPECT_LT(w->flush(), 0);
        EXPECT_EQ(w->close(), 0);
        EXPECT_EQ(w->close(), 0);
        // Empties AVIO's own buffer first; otherwise bytes written by mistake could sit there
        // unseen and the check below would still pass.
        avio_flush(cap.io);
        EXPECT_TRUE(cap.bytes.empty());
    }
}

TEST(ts_stream, bad_packets_are_refused_and_muxing_goes_on)
{
    const encoded_stream& video = test_stream("h264");
    writer_stream a;
    a.type = AVMEDIA_TYPE_AUDIO;
    a.codec_id = AV_CODEC_ID_AAC;
    a.id = 200;
    a.sample_rate = 48000;
    a.channels = 2;
    auto packet = [](const uint8_t* d, size_t n, int64_t ts) {
        writer_packet p;
        p.data = d;
        p.size = int(n);
        p.pts = p.dts = ts;
        p.key = true;
        return p;
    };
    // Starts directly with a NAL header byte, without the 00 00 01 that Annex B needs in front of
    // it.
    const uint8_t no_start_code[] = {0x65, 0x88, 0x84, 0x00, 0x10, 0x20};
    const uint8_t short_frame[] = {0xFF};
    const std::vector<uint8_t>& good = video.frames[0].data;

    capture_io cap;
    auto w = make_container_writer("mpegts");
    writer_setup setup;
    setup.io = cap.io;
    ASSERT_EQ(w->open(setup, {video_stream_of(video, 100)}, nullptr), 0);
    // The two refusals come before any accepted packet, because the start code is only insisted on
    // for the first frame. The good packet that follows shows that a refusal leaves the writer
    // usable and does not count as the first frame.
    EXPECT_LT(w->write_interleaved(packet(good.data(), good.size(), AV_NOPTS_VALUE)), 0)
        << "first packet without a PTS";
    EXPECT_LT(w->write_interleaved(packet(no_start_code, sizeof no_start_code, 0)), 0)
        << "first frame without a start code";
    EXPECT_EQ(w->write_interleaved(packet(good.data(), good.size(), 3600)), 0);
    EXPECT_EQ(w->write_interleaved(packet(no_start_code, sizeof no_start_code, 7200)), 0)
        << "later frames without a start code are only warned about";
    EXPECT_EQ(w->close(), 0);

    // A single byte is too short for a frame of either codec. Each codec gets a fresh writer, and
    // close has to succeed although no packet was accepted.
    for (AVCodecID codec : {AV_CODEC_ID_AAC, AV_CODEC_ID_OPUS}) {
        capture_io cap2;
        auto w2 = make_container_writer("mpegts");
        writer_setup setup2;
        setup2.io = cap2.io;
        a.codec_id = codec;
        ASSERT_EQ(w2->open(setup2, {a}, nullptr), 0);
        EXPECT_LT(w2->write_interleaved(packet(short_frame, sizeof short_frame, 0)), 0) << "too short";
        EXPECT_EQ(w2->close(), 0);
    }
}

}  // namespace
