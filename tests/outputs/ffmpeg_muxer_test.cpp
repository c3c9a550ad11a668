// The output muxer per kind, fed real encoded frames: what reaches each sink, and
// what ffprobe/ffmpeg read back from it.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/aac_config.h"
#include "core/settings.h"
#include "output_test_support.h"
#include "outputs/ffmpeg_muxer.h"
#include "outputs/flv_splitter.h"
#include "outputs/muxer_slot.h"
#include "outputs/rtp_continuity.h"
#include "tests/support/unit_process.h"
#include "tests/writers/media_frames.h"

namespace {

// The clip is encoded once, on the first call, and each later call returns the same object, so
// tests can hold references into its frames. It has 50 pictures, five of them key pictures, and
// the counts expected further down rest on both numbers.
const encoded_stream& h264()
{
    static encoded_stream s = encode_video("libx264", 50, 10);
    return s;
}

const encoded_stream& aac_adts()
{
    // The lambda runs only when the static is initialised, so the ADTS headers are put in front of
    // the frames exactly once, however many tests ask for the stream.
    static encoded_stream s = [] {
        encoded_stream a = encode_audio("aac", 2.0);
        add_adts_headers(a);
        return a;
    }();
    return s;
}

// A complete set of parameters that opens; a test changes just the fields it is about. The id 3 is
// also the id under which the tests ask the recorder for units, so the two must stay equal.
muxer_params base_params(int kind)
{
    muxer_params p;
    p.enable = 1;
    p.id = 3;
    p.output = output_kind(kind);
    p.video_codec = payload_h264;
    p.audio_codec = 0;
    p.width = 160;
    p.height = 96;
    p.frame_rate = 25;
    p.bit_rate = 400000;
    p.audio_enable = 1;
    p.sample_rate = 48000;
    p.channels = 2;
    p.audio_bit_rate = 128000;
    // Seven TS packets of 188 bytes make the 1316-byte chunks that the tests below expect.
    p.ts_chunk_bytes = 7 * 188;
    p.ts_video_pid = 100;
    p.ts_audio_pid = 101;
    p.ts_transport_stream_id = 101;
    p.ts_original_network_id = 0xFF01;
    p.ts_pmt_start_pid = 0x1E0;
    p.ts_start_pid = 0x1E1;
    p.ts_service_id = 1;
    p.service_name = "svc";
    p.service_provider = "prov";
    p.video_extradata = h264().extradata;
    // The two config bytes must describe the same 48000 Hz stereo as the fields above. Outputs
    // that carry raw AAC have no ADTS header in the stream from which a reader could learn this.
    uint8_t asc[2];
    aac_audio_specific_config(0, 48000, 2, asc);
    p.audio_extradata.assign(asc, asc + 2);
    return p;
}

// Writes the test streams in time order (video first at equal times); the time
// stamps start at an arbitrary unit clock value.
void feed(i_muxer& m, bool video = true, bool audio = true)
{
    // In microseconds, and larger than 32 bits can hold (about 4.29e9), so a time stamp cut to 32
    // bits on its way through the muxer would not go unnoticed.
    const int64_t base = 7000000000;
    size_t v = 0, a = 0;
    const auto& vf = h264().frames;
    const auto& af = aac_adts().frames;
    while ((video && v < vf.size()) || (audio && a < af.size())) {
        // The order of the conditions matters: with audio switched off or used up, the expression
        // is decided before af[a] is read, so the index never runs past the end. With both left,
        // the earlier time stamp wins and a tie goes to video.
        bool take_video = video && v < vf.size() && (!audio || a >= af.size() || vf[v].pts_us <= af[a].pts_us);
        if (take_video) {
            auto& f = vf[v++];
            // A failed ASSERT returns from feed only, not from the calling test, which then goes
            // on to its own checks with fewer units written.
            ASSERT_EQ(m.write_video(f.data.data(), int(f.data.size()), f.key ? 1 : 0, base + f.pts_us), 0);
        } else {
            auto& f = af[a++];
            ASSERT_EQ(m.write_audio(f.data.data(), int(f.data.size()), base + f.pts_us), 0);
        }
    }
}

// "codec,frames" lines of what ffprobe decodes from a file.
std::string probe_frames(const std::string& path, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // -count_frames makes ffprobe decode the streams to fill in nb_read_frames, and p=0 drops the
    // section name from each line, which leaves for example "h264,50".
    argv.insert(argv.end(), {"-count_frames", "-show_entries", "stream=codec_name,nb_read_frames", "-of",
                             "csv=p=0", path});
    return unit_support::run_command(argv).output;
}

// Whatever ffmpeg reports while decoding the whole file (empty when clean).
std::string decode_errors(const std::string& path)
{
    return unit_support::run_command({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}).output;
}

// The RTP packets among what an RTP muxer sent (its RTCP sender reports left out).
std::vector<carried> rtp_only(const std::vector<carried>& packets)
{
    std::vector<carried> out;
    // RTCP packet types 200 to 210 sit in the byte where RTP has its marker bit and payload type.
    // Read as RTP they would be payload types 72 to 82 with the marker set, which none of these
    // tests expects, so no wanted packet is dropped. Payload type 96 with the marker is 0xE0,
    // outside the range.
    for (auto& p : packets)
        if (p.bytes.size() >= 2 && !(p.bytes[1] >= 0xC8 && p.bytes[1] <= 0xD2))
            out.push_back(p);
    return out;
}

class muxer_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        quiet_output_settings();
        flv_splitter_reset_all();
        recorder.clear();
    }
    // Taking units leaves them in the recorder: the live client test takes the same kind after
    // each picture and expects the total to grow. A test that looks at one case at a time
    // therefore has to call clear() between cases.
    carrier_recorder recorder;
};

TEST_F(muxer_test, http_ts_chunks_hold_ts_once_packets_and_decode)
{
    for (uint32_t vmix : {0u, 1u}) {
        SCOPED_TRACE(vmix);
        g_system_config.vmix_compatible = vmix;  // raw AAC in TS gets its ADTS header back
        recorder.clear();
        {
            // The muxer lives in an inner block so that it is destroyed, and thereby closed,
            // before the recorder is read. The rest of the stream, shorter than a full chunk, goes
            // out only at the close.
            auto m = make_ffmpeg_muxer();
            ASSERT_EQ(m->open(base_params(output_http_ts)), 0);
            feed(*m);
        }
        auto chunks = recorder.take(carrier_unit::ts_chunk, 3);
        ASSERT_GT(chunks.size(), 10u);
        // The last chunk is exempt, since it holds whatever was left at the close.
        for (size_t i = 0; i + 1 < chunks.size(); ++i)
            ASSERT_EQ(chunks[i].bytes.size(), 1316u) << i;
        std::string path = temp_path("http_ts_" + std::to_string(vmix) + ".ts");
        ASSERT_TRUE(write_bytes(path, joined(chunks)));
        // The lines are searched for instead of comparing the whole output, so the order of the
        // streams or further lines from ffprobe do not matter here.
        std::string frames = probe_frames(path);
        EXPECT_NE(frames.find("h264,50\n"), std::string::npos) << frames;
        EXPECT_NE(frames.find("aac,95\n"), std::string::npos) << frames;
        EXPECT_EQ(decode_errors(path), "");
    }
}

// The PES that start on pid in whole TS packets.
size_t pes_starts(const std::vector<uint8_t>& ts, int pid)
{
    size_t n = 0;
    // Counts packets with the sync byte, the payload start bit 0x40 and a matching 13-bit PID. For
    // PID 100, a packet starting 47 40 64 counts, while its continuation 47 00 64 does not. An
    // incomplete packet at the end is ignored.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188)
        if (ts[at] == 0x47 && (ts[at + 1] & 0x40) && ((ts[at + 1] & 0x1F) << 8 | ts[at + 2]) == pid)
            ++n;
    return n;
}

TEST_F(muxer_test, http_ts_live_clients_get_each_frame_when_written_and_the_fan_out_whole_chunks)
{
    const int64_t base = 7000000000;
    {
        auto m = make_ffmpeg_muxer();
        ASSERT_EQ(m->open(base_params(output_http_ts)), 0);
        const auto& vf = h264().frames;
        const auto& af = aac_adts().frames;
        size_t a = 0;
        for (size_t v = 0; v < vf.size(); ++v) {
            SCOPED_TRACE(v);
            // The strict comparison leaves audio of the same time until after the picture, the
            // same order that feed uses.
            for (; a < af.size() && af[a].pts_us < vf[v].pts_us; ++a)
                ASSERT_EQ(m->write_audio(af[a].data.data(), int(af[a].data.size()), base + af[a].pts_us), 0);
            ASSERT_EQ(m->write_video(vf[v].data.data(), int(vf[v].data.size()), vf[v].key ? 1 : 0,
                                     base + vf[v].pts_us), 0);
            // Every picture written so far is with the live clients, its last packet
            // included, however few bytes it had.
            const std::vector<uint8_t> live = joined(recorder.take(carrier_unit::ts_live, 3));
            ASSERT_EQ(live.size() % 188, 0u);
            // The total covers all pictures since the open, because the recorder is not cleared in
            // this loop. A picture held back in a buffer would leave the count one short.
            ASSERT_EQ(pes_starts(live, 100), v + 1);
            const std::vector<uint8_t> fan_out = joined(recorder.take(carrier_unit::ts_chunk, 3));
            // The fan-out may lag by six packets at most, 1128 bytes, since the seventh completes
            // a chunk. The sizes are unsigned, so a fan-out ahead of the live bytes would wrap to
            // a huge number and fail as well.
            ASSERT_LE(live.size() - fan_out.size(), 1316u - 188u);
        }
    }
    // The same bytes both ways; the fan-out in chunks of ts_once packets, the last
    // one short at the close.
    const auto chunks = recorder.take(carrier_unit::ts_chunk, 3);
    ASSERT_GT(chunks.size(), 10u);
    for (size_t i = 0; i + 1 < chunks.size(); ++i)
        ASSERT_EQ(chunks[i].bytes.size(), 1316u) << i;
    EXPECT_EQ(joined(chunks), joined(recorder.take(carrier_unit::ts_live, 3)));
}

TEST_F(muxer_test, http_ts_write_buffer_and_rate_options)
{
    // Expected results per option set. A request for 50 packets per chunk is held to 43. The mux
    // rate is given in thousands: 1000 at 1280x720 is logged as 1000000, 2000 at 1920x1080 is
    // raised to 3000000, and 4000 at that size stays. With rate 0 line is empty, and then no
    // ts_bitrate text may appear at all.
    struct {
        int ts_once, muxrate, width, height;
        size_t chunk;
        const char* line;
    } cases[] = {
        {7, 0, 160, 96, 1316, ""},
        {50, 0, 160, 96, 43 * 188, ""},
        {1, 1000, 1280, 720, 188, "ts_bitrate:1000000,1280*720\n"},
        {7, 2000, 1920, 1080, 1316, "ts_bitrate:3000000,1920*1080\n"},
        {7, 4000, 1920, 1080, 1316, "ts_bitrate:4000000,1920*1080\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        recorder.clear();
        muxer_params p = base_params(output_http_ts);
        p.ts_chunk_bytes = c.ts_once * 188;
        p.ts_mux_rate = c.muxrate;
        p.width = c.width;
        p.height = c.height;
        // The capture spans the whole life of the muxer, from open to close, so the rate line is
        // found wherever in between it is printed.
        testing::internal::CaptureStdout();
        {
            auto m = make_ffmpeg_muxer();
            ASSERT_EQ(m->open(p), 0);
            feed(*m, true, false);
        }
        std::string out = testing::internal::GetCapturedStdout();
        if (*c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("ts_bitrate:"), std::string::npos) << out;
        auto chunks = recorder.take(carrier_unit::ts_chunk, 3);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.front().bytes.size(), c.chunk);
    }
}

TEST_F(muxer_test, flv_tags_carry_raw_aac_and_decode_behind_the_header_block)
{
    {
        auto m = make_ffmpeg_muxer();
        ASSERT_EQ(m->open(base_params(output_http_flv)), 0);
        feed(*m);
    }
    auto units = recorder.take(carrier_unit::flv_unit, 3);
    ASSERT_GT(units.size(), 100u);
    // Flag 3 marks the header block, which must come first and only once, as a player can make
    // sense of the tags only after it.
    EXPECT_EQ(units[0].flag, 3);
    EXPECT_EQ(std::count_if(units.begin(), units.end(), [](const carried& u) { return u.flag == 3; }), 1);
    EXPECT_EQ(std::count_if(units.begin(), units.end(), [](const carried& u) { return u.flag == 1; }), 6);  // 5 key frames, the end-of-sequence tag
    std::string path = temp_path("flv.flv");
    // The header block followed by the tags in order has to be a complete FLV file by itself,
    // which is why the units are simply joined.
    ASSERT_TRUE(write_bytes(path, joined(units)));
    EXPECT_EQ(probe_frames(path), "h264,50\naac,95\n");
    EXPECT_EQ(decode_errors(path), "");
}

// The FLV tags' time stamps (ms) by tag type, in order.
std::vector<std::pair<int, uint32_t>> flv_times(const std::vector<carried>& units)
{
    std::vector<std::pair<int, uint32_t>> out;
    for (auto& u : units) {
        // The header block does not begin with a tag, so reading a type and a time from its first
        // bytes would give nonsense.
        if (u.flag == 3)
            continue;
        const uint8_t* t = u.bytes.data();
        // An FLV tag stores the low 24 bits of its time in bytes 4 to 6, highest first, and the
        // top 8 bits in byte 7. Bytes 00 00 28 00 give 40 ms.
        out.push_back({t[0], uint32_t(t[4]) << 16 | uint32_t(t[5]) << 8 | t[6] | uint32_t(t[7]) << 24});
    }
    return out;
}

TEST_F(muxer_test, time_stamps_move_forward_never_back_and_are_compared_signed)
{
    g_group_config[0].ai_samplerate = 48000;  // the audio sequence header joins the header block
    {
        auto m = make_ffmpeg_muxer();
        ASSERT_EQ(m->open(base_params(output_http_flv)), 0);
        auto& key = h264().frames[0];
        auto& next = h264().frames[1];
        auto& audio = aac_adts().frames[0];
        // The first unit's time becomes the zero of the output, so the audio stamped 50 ms earlier
        // would come out at -50. Taken as unsigned, that would be a huge time instead of an early
        // one.
        const int64_t t = 5000000;
        ASSERT_EQ(m->write_video(key.data.data(), int(key.data.size()), 1, t), 0);
        // Stamped 50 ms before the first unit: moved just after the last audio time.
        ASSERT_EQ(m->write_audio(audio.data.data(), int(audio.data.size()), t - 50000), 0);
        // The same time twice: the second one tick later.
        ASSERT_EQ(m->write_video(next.data.data(), int(next.data.size()), 0, t), 0);
        ASSERT_EQ(m->write_audio(audio.data.data(), int(audio.data.size()), t + 40000), 0);
    }
    auto times = flv_times(recorder.take(carrier_unit::flv_unit, 3));
    std::vector<uint32_t> audio;
    for (auto& [type, ms] : times)
        if (type == 8)
            audio.push_back(ms);
    ASSERT_GE(audio.size(), 2u);
    // The early unit lands at 0 or 1 ms instead of a negative time.
    EXPECT_LE(audio[0], 1u);
    // 40000 microseconds after the first unit: moving the earlier audio forward must not shift the
    // units that follow it.
    EXPECT_EQ(audio[1], 40u);
    std::vector<uint32_t> video_times;
    for (auto& [type, ms] : times)
        if (type == 9)
            video_times.push_back(ms);
    ASSERT_GE(video_times.size(), 2u);
    // Two pictures with the same input time end up one FLV tick, 1 ms, apart.
    EXPECT_EQ(video_times[1], video_times[0] + 1);
}

TEST_F(muxer_test, rtp_audio_carries_aac_without_adts)
{
    {
        auto m = make_ffmpeg_muxer();
        ASSERT_EQ(m->open(base_params(output_rtp_audio)), 0);
        feed(*m, false, true);
    }
    auto packets = rtp_only(recorder.take(carrier_unit::rtsp_audio, 3));
    ASSERT_GE(packets.size(), 10u);
    // mpeg4-generic: AU-headers-length 16 bits, one AU header (13-bit size), the frame.
    const auto& frames = aac_adts().frames;
    // Packet i is compared with frame i, which holds because each packet carries exactly one whole
    // AAC frame.
    for (size_t i = 0; i < 10; ++i) {
        const auto& b = packets[i].bytes;
        ASSERT_GT(b.size(), 16u);
        EXPECT_LE(b.size(), 1200u);
        EXPECT_GE(b[1] & 0x7F, 96);
        EXPECT_EQ(b[12], 0x00);
        EXPECT_EQ(b[13], 0x10);
        // The AU header holds the frame size in its upper 13 bits and an index in the lower 3,
        // hence the shift: 0x0B98 >> 3 is 371 bytes. The frame starts at byte 16, after 12 bytes
        // of RTP header, 2 of length and 2 of AU header.
        size_t au = (size_t(b[14]) << 8 | b[15]) >> 3;
        EXPECT_EQ(au, b.size() - 16);
        // The encoded frame still has its 7-byte ADTS header, so the size sent must be smaller by
        // just that much.
        EXPECT_EQ(au, frames[i].data.size() - 7) << i;
        EXPECT_FALSE(b[16] == 0xFF && (b[17] & 0xF0) == 0xF0) << "ADTS header left in packet " << i;
    }
}

TEST_F(muxer_test, rtp_g711_payload_type_at_8000_only)
{
    struct {
        int code, rate, payload;
    } cases[] = {{9, 8000, 0}, {8, 8000, 8}, {9, 16000, -1}};
    // Payload types 0 (mu-law) and 8 (A-law) are fixed by the RTP profile for 8000 Hz only. At any
    // other rate the stream needs a dynamic type, 96 or above, which the -1 in the table stands
    // for.
    for (auto& c : cases) {
        recorder.clear();
        muxer_params p = base_params(output_rtp_audio);
        p.audio_codec = c.code;
        p.sample_rate = c.rate;
        p.channels = 1;
        {
            auto m = make_ffmpeg_muxer();
            ASSERT_EQ(m->open(p), 0);
            // G.711 has one byte per sample, so rate / 50 is 20 ms of mono sound: 160 bytes at
            // 8000 Hz, 320 at 16000. That matches the 20000 microseconds between the writes.
            std::vector<uint8_t> block(c.rate / 50, 0xD5);
            for (int i = 0; i < 5; ++i)
                ASSERT_EQ(m->write_audio(block.data(), int(block.size()), 1000 + i * 20000), 0);
        }
        auto packets = rtp_only(recorder.take(carrier_unit::rtsp_audio, 3));
        ASSERT_FALSE(packets.empty());
        int pt = packets[0].bytes[1] & 0x7F;
        if (c.payload >= 0)
            EXPECT_EQ(pt, c.payload) << c.code;
        else
            EXPECT_GE(pt, 96) << c.code;
    }
}

TEST_F(muxer_test, rtp_video_and_ts_packets_fit_their_sizes)
{
    {
        auto m = make_ffmpeg_muxer();
        ASSERT_EQ(m->open(base_params(output_rtp_video)), 0);
        feed(*m, true, false);
        // A unit for a stream that this output does not have is accepted and dropped, unlike a
        // write with nothing open, which returns -1.
        EXPECT_EQ(m->write_audio(aac_adts().frames[0].data.data(), 10, 1), 0);  // no audio stream
    }
    auto video = rtp_only(recorder.take(carrier_unit::rtsp_video, 3));
    ASSERT_GE(video.size(), 50u);
    for (auto& p : video) {
        EXPECT_LE(p.bytes.size(), 1200u);
        EXPECT_EQ(p.bytes[1] & 0x7F, 96);
    }
    {
        auto m = make_ffmpeg_muxer();
        ASSERT_EQ(m->open(base_params(output_rtp_ts)), 0);
        // This output takes finished TS chunks through write_data and sends each as one packet: 12
        // header bytes plus 1316, under the static payload type 33 for MPEG-TS.
        std::vector<uint8_t> chunk(1316, 0x47);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(m->write_data(chunk.data(), int(chunk.size())), 0);
        EXPECT_EQ(m->write_video(chunk.data(), 10, 1, 1), 0);  // no video stream: nothing written
    }
    auto ts = rtp_only(recorder.take(carrier_unit::rtp_ts_packet, 3));
    ASSERT_EQ(ts.size(), 3u);
    for (auto& p : ts) {
        EXPECT_EQ(p.bytes.size(), 12 + 1316u);
        EXPECT_EQ(p.bytes[1] & 0x7F, 33);
    }
}

// The NAL unit types that a run of H.264 RTP packets carries, in order: single
// units, those inside aggregation packets (STAP-A) and fragmented ones (FU-A, at
// their first fragment).
std::vector<int> rtp_nal_types(const std::vector<carried>& packets)
{
    std::vector<int> types;
    for (const carried& p : packets) {
        // The fixed offset assumes an RTP header without contributing sources or an extension, and
        // a packet longer than 12 bytes.
        const uint8_t* payload = p.bytes.data() + 12;
        const size_t size = p.bytes.size() - 12;
        const int type = payload[0] & 0x1F;
        if (type == 24) {
            // Each entry is a two-byte length followed by the NAL unit. A first entry of 12 bytes
            // at offset 1 puts the next at 1 + 2 + 12 = 15. The condition makes sure that the
            // unit's first byte is still inside the packet.
            for (size_t at = 1; at + 2 < size;) {
                const size_t length = size_t(payload[at] << 8 | payload[at + 1]);
                types.push_back(payload[at + 2] & 0x1F);
                at += 2 + length;
            }
        } else if (type == 28) {
            // The first payload byte of a fragment says only that it is one; the unit's own type
            // is in the second, next to the start bit 0x80. Counting start fragments alone lists a
            // unit once, however many packets it takes.
            if (payload[1] & 0x80)
                types.push_back(payload[1] & 0x1F);
        } else {
            types.push_back(type);
        }
    }
    return types;
}

// RFC 6184 through the slot and FFmpeg's packetizer: every NAL unit of an access
// unit goes out with the unit's time stamp, and only the unit's last packet has
// the marker bit, whether its NAL units are aggregated, fragmented or sent alone.
TEST_F(muxer_test, rtp_h264_access_units_share_one_time_stamp_and_one_marker)
{
    muxer_slot slot;
    slot.set_params(base_params(output_rtp_video));
    // An access unit of NAL units (type, size) behind start codes.
    auto access_unit = [](std::initializer_list<std::pair<int, int>> units) {
        std::vector<uint8_t> out;
        for (const auto& u : units) {
            // Builds the NAL header byte: type 7 becomes 0x67, type 5 0x65 and type 1 0x41. The
            // given size includes this byte, hence one filler byte fewer below, and the filler
            // 0x55 can never look like a start code.
            out.insert(out.end(), {0, 0, 0, 1, uint8_t((u.first == 1 ? 0x40 : 0x60) | u.first)});
            out.insert(out.end(), size_t(u.second - 1), 0x55);
        }
        return out;
    };
    // The parameter sets go in first, as a unit of their own, and the recorder is cleared
    // afterwards, so the packets examined below come from the access units alone.
    const std::vector<uint8_t>& sets = h264().extradata;
    const int64_t base = 5000000;
    ASSERT_EQ(slot.write_video(coded_frame{frame_parameter_sets, payload_h264, sets.data(), int(sets.size()), base}),
              0);
    recorder.clear();
    // The sizes are chosen around the packet limit of 1200 bytes: units far below it can share a
    // packet, while those of 1500, 2500 and 4000 bytes must be split. The last column lists each
    // NAL unit once in either case.
    const struct {
        const char* what;
        frame_kind kind;
        std::vector<uint8_t> bytes;
        std::vector<int> types;
    } cases[] = {
        {"key unit of small units", frame_key, access_unit({{7, 12}, {8, 4}, {6, 20}, {5, 300}}), {7, 8, 6, 5}},
        {"key unit with a slice over one packet", frame_key, access_unit({{7, 12}, {8, 4}, {6, 20}, {5, 4000}}),
         {7, 8, 6, 5}},
        {"picture of two slices", frame_other, access_unit({{1, 2500}, {1, 90}}), {1, 1}},
        {"picture of one slice", frame_other, access_unit({{1, 200}}), {1}},
        {"key unit of two slices", frame_key, access_unit({{7, 12}, {8, 4}, {5, 1500}, {5, 1500}}), {7, 8, 5, 5}},
    };
    uint32_t previous = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto& c = cases[i];
        const int64_t pts = base + int64_t(i + 1) * 40000;
        ASSERT_EQ(slot.write_video(coded_frame{c.kind, payload_h264, c.bytes.data(), int(c.bytes.size()), pts}), 0)
            << c.what;
        const std::vector<carried> packets = rtp_only(recorder.take(carrier_unit::rtsp_video, 3));
        recorder.clear();
        ASSERT_FALSE(packets.empty()) << c.what;
        const uint32_t stamp = rtp_time_of(packets[0].bytes.data());
        for (size_t k = 0; k < packets.size(); ++k) {
            EXPECT_EQ(rtp_time_of(packets[k].bytes.data()), stamp) << c.what << ", packet " << k;
            // A receiver takes the marker as the end of the picture, so one set too early would
            // cut the access unit apart.
            EXPECT_EQ((packets[k].bytes[1] & 0x80) != 0, k + 1 == packets.size()) << c.what << ", packet " << k;
        }
        EXPECT_EQ(rtp_nal_types(packets), c.types) << c.what;
        if (i > 0) {
            // The video clock runs at 90 kHz, so 40 ms are 3600 ticks. The unsigned difference
            // stays right even if the 32-bit time stamp wraps between two units.
            EXPECT_EQ(stamp - previous, 3600u) << c.what << ": 40 ms after the unit before";
        }
        previous = stamp;
    }
}

TEST_F(muxer_test, open_refuses_what_it_cannot_set_up)
{
    // Pointers to members let one loop set a single required field to 0 at a time, with the rest
    // valid, so each refusal is due to that field alone.
    int muxer_params::*fields[] = {&muxer_params::sample_rate, &muxer_params::channels,
                                   &muxer_params::audio_bit_rate, &muxer_params::width, &muxer_params::height,
                                   &muxer_params::frame_rate, &muxer_params::bit_rate};
    for (auto field : fields) {
        muxer_params p = base_params(output_http_ts);
        p.audio_enable = 0;  // refused whether or not the output carries audio
        p.*field = 0;
        EXPECT_EQ(make_ffmpeg_muxer()->open(p), -1);
    }
    // A container that cannot carry the stream fails its header: the open fails.
    muxer_params mjpeg_flv = base_params(output_http_flv);
    mjpeg_flv.video_codec = payload_mjpeg;
    EXPECT_EQ(make_ffmpeg_muxer()->open(mjpeg_flv), -1);
    // Writes after a failed open report that nothing is open.
    auto m = make_ffmpeg_muxer();
    EXPECT_EQ(m->open(mjpeg_flv), -1);
    // After a failed open the muxer must still take calls and answer -1, with no half-built output
    // behind it.
    EXPECT_EQ(m->write_video(h264().frames[0].data.data(), 10, 1, 1), -1);
    EXPECT_EQ(m->flush(), -1);
    // Kinds that are never opened.
    EXPECT_EQ(make_ffmpeg_muxer()->open(base_params(output_fmp4)), -1);
}

TEST_F(muxer_test, push_targets_that_refuse_the_connection_fail_the_open)
{
    // Port 1 of the loopback: nothing listens.
    muxer_params rtmp = base_params(output_rtmp);
    rtmp.url = "rtmp://127.0.0.1:1/live/x";
    testing::internal::CaptureStdout();
    EXPECT_EQ(make_ffmpeg_muxer()->open(rtmp), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The stream key stays out of the log.
    EXPECT_NE(out.find("avio_open failed rtmp://127.0.0.1:1/***"), std::string::npos) << out;
    // The check above proves that the masked address is printed; this one proves that the path
    // does not turn up anywhere else in the output.
    EXPECT_EQ(out.find("/live/x"), std::string::npos) << out;
    muxer_params rtsp = base_params(output_rtsp_push);
    rtsp.url = "rtsp://127.0.0.1:1/x";
    EXPECT_EQ(make_ffmpeg_muxer()->open(rtsp), -1);
}

TEST(adts, header_length)
{
    // The lowest bit of the second byte tells the header's length: set (0xF1) means no checksum
    // and 7 bytes, clear (0xF0) adds a two-byte checksum for 9. The raw frame does not begin with
    // the sync bits, so nothing is to be removed and the length is 0.
    const uint8_t no_crc[9] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0x21, 0x00};
    const uint8_t with_crc[11] = {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0, 0, 0x21, 0x00};
    const uint8_t raw[9] = {0x21, 0x10, 0x05, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(adts_header_length(no_crc, 9), 7);
    EXPECT_EQ(adts_header_length(with_crc, 11), 9);
    EXPECT_EQ(adts_header_length(raw, 9), 0);
    EXPECT_EQ(adts_header_length(no_crc, 7), 0);  // a header without a frame stays
}

} // namespace
