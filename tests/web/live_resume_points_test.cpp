// Where a reader that lost data may go on: TS packets at a key frame, key private
// packets, fMP4 fragments whose first sample is a sync sample.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/live_resume_points.h"
#include "web/private_packet.h"

namespace {

using bytes = std::vector<uint8_t>;

// One TS packet: payload unit start, an adaptation field with these flags (none
// when flags < 0), then a PES start of that stream id (0: no PES start).
bytes ts_packet(bool start, int flags, uint8_t stream_id)
{
    // The 0xFF fill keeps the payload from looking like a start code by accident: with stream_id 0
    // it begins FF FF FF instead of 00 00 01.
    bytes p(188, 0xFF);
    p[0] = 0x47;
    // 0x40 is payload_unit_start_indicator. The low bits, with the zero in byte 2, give PID 0x100.
    p[1] = uint8_t((start ? 0x40 : 0) | 0x01);
    p[2] = 0x00;
    // 0x10 announces a payload alone, 0x30 an adaptation field followed by a payload.
    p[3] = flags < 0 ? 0x10 : 0x30;
    size_t at = 4;
    if (flags >= 0) {
        // The length counts only the flags byte after it, so the payload begins at 4 + 1 + 1 = 6.
        p[4] = 1;
        p[5] = uint8_t(flags);
        at = 6;
    }
    if (stream_id) {
        p[at] = 0;
        p[at + 1] = 0;
        p[at + 2] = 1;
        p[at + 3] = stream_id;
    }
    return p;
}

TEST(live_resume_points, ts_key_frame_packets)
{
    // In the flags 0x40 is random_access_indicator and 0x10 the PCR flag. Stream id 0xE0 is video
    // and 0xC0 audio.
    const struct {
        const char* name;
        bytes packet;
        bool video_resumes, audio_only_resumes;
    } cases[] = {
        {"video key frame", ts_packet(true, 0x40 | 0x10, 0xE0), true, true},
        {"video without random access", ts_packet(true, 0x10, 0xE0), false, false},
        {"video without adaptation field", ts_packet(true, -1, 0xE0), false, false},
        {"video continued", ts_packet(false, 0x40, 0xE0), false, false},
        {"audio frame", ts_packet(true, 0x40, 0xC0), false, true},
        {"no PES start", ts_packet(true, 0x40, 0), false, false},
    };
    for (const auto& c : cases) {
        // Offset 0 means that this packet is itself a resume point. Without one the function
        // returns the length, 188, so comparing with 0 tells the two apart.
        EXPECT_EQ(ts_resume_offset(c.packet.data(), 188, false) == 0, c.video_resumes) << c.name;
        EXPECT_EQ(ts_resume_offset(c.packet.data(), 188, true) == 0, c.audio_only_resumes) << c.name;
    }
    bytes chunk;
    // The packets lie at 0, 188 and 376: one without a start, an audio start and a video key
    // start. With video the audio start is passed over, while for audio alone it is the first
    // match.
    for (const bytes& p : {ts_packet(false, -1, 0), ts_packet(true, 0x40, 0xC0), ts_packet(true, 0x40, 0xE0)})
        chunk.insert(chunk.end(), p.begin(), p.end());
    EXPECT_EQ(ts_resume_offset(chunk.data(), chunk.size(), false), 376u);
    EXPECT_EQ(ts_resume_offset(chunk.data(), chunk.size(), true), 188u);
    EXPECT_EQ(ts_resume_offset(chunk.data(), 376, false), 376u); // none: the length
    EXPECT_EQ(ts_resume_offset(chunk.data(), 100, false), 100u); // no whole packet
}

TEST(live_resume_points, private_key_packets)
{
    // A packet of 20 bytes is the 16-byte header and 4 zero bytes. total_length has to agree with
    // the buffer size given to the check.
    auto packet = [](uint8_t type, uint8_t kind) {
        private_header h;
        h.total_length = 20;
        h.type = type;
        h.kind = kind;
        bytes b(20, 0);
        private_header_write(b.data(), h);
        return b;
    };
    const bytes key = packet(private_type_h264, 1), other = packet(private_type_h265, 0),
                audio = packet(111, 0);
    EXPECT_TRUE(private_packet_resumes(key.data(), key.size(), false));
    EXPECT_TRUE(private_packet_resumes(packet(private_type_h265, 1).data(), 20, false));
    EXPECT_FALSE(private_packet_resumes(other.data(), other.size(), false));
    EXPECT_FALSE(private_packet_resumes(audio.data(), audio.size(), false));
    EXPECT_TRUE(private_packet_resumes(audio.data(), audio.size(), true));
    // Even a key packet is refused when fewer bytes than its 16-byte header are there.
    EXPECT_FALSE(private_packet_resumes(key.data(), 10, false));
}

// Appends in big-endian order, as MP4 boxes store their numbers.
void put32(bytes& b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(uint8_t(v >> shift));
}

// The size field counts its own 8-byte header too: a body of 16 bytes gives 24.
bytes box(const char* type, const bytes& body)
{
    bytes b;
    put32(b, uint32_t(body.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// In the full boxes built from this, the first word holds the version in its top byte and the box
// flags in the other three.
bytes words(std::initializer_list<uint32_t> values)
{
    bytes b;
    for (uint32_t v : values)
        put32(b, v);
    return b;
}

bytes join(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Bit 0x00010000 is sample_is_non_sync_sample; it is clear in the first value and set in the
// second.
const uint32_t sync = 0x02000000, non_sync = 0x01010000;

TEST(live_resume_points, fmp4_fragments_starting_with_a_sync_sample)
{
    // tfhd flag 0x20 says that default sample flags follow the track id, here 1.
    const bytes tfhd_non_sync_default = box("tfhd", words({0x20, 1, non_sync}));
    const bytes tfhd_plain = box("tfhd", words({0, 1}));
    // trun flags 0x4 and 0x1 announce the first sample's flags and a data offset: 2 samples,
    // offset 100, then those flags. They override the tfhd default for that sample.
    const bytes trun_first_sync = box("trun", words({0x4 | 0x1, 2, 100, sync}));
    const bytes trun_no_flags = box("trun", words({0x1, 2, 100}));
    // Per-sample duration, size and flags; the first sample's flags third.
    const bytes trun_samples_non_sync = box("trun", words({0x700, 1, 40, 500, non_sync}));
    const bytes mdat = box("mdat", bytes(16, 0));
    // Each element is the body of one traf, its tfhd and trun already joined, so two elements make
    // a fragment with two tracks.
    auto fragment = [&](std::initializer_list<bytes> trafs) {
        bytes moof_body = box("mfhd", words({0, 7}));
        for (const bytes& t : trafs)
            moof_body = join({moof_body, box("traf", t)});
        return join({box("moof", moof_body), mdat});
    };
    // The cases cover the places that can describe the first sample: the trun's first-sample
    // flags, its per-sample flags and the tfhd default. When none speaks the sample counts as
    // sync, and one non-sync track is enough to refuse the fragment.
    const struct {
        const char* name;
        bytes data;
        bool key;
    } cases[] = {
        {"first sample flags say sync", fragment({join({tfhd_non_sync_default, trun_first_sync})}), true},
        {"default flags say non-sync", fragment({join({tfhd_non_sync_default, trun_no_flags})}), false},
        {"sample flags say non-sync", fragment({join({tfhd_plain, trun_samples_non_sync})}), false},
        {"nothing said", fragment({join({tfhd_plain, trun_no_flags})}), true},
        {"audio sync, video not", fragment({join({tfhd_plain, trun_first_sync}),
                                            join({tfhd_plain, trun_samples_non_sync})}),
         false},
        {"not a fragment", mdat, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmp4_fragment_starts_with_key(c.data.data(), c.data.size()), c.key) << c.name;
    // A fragment cut short is not read past its end.
    bytes cut = fragment({join({tfhd_non_sync_default, trun_no_flags})});
    // The moof declares 72 bytes, and its mfhd spans bytes 8 to 24, so a length of 20 ends inside
    // the first child box.
    EXPECT_TRUE(fmp4_fragment_starts_with_key(cut.data(), 20) == false);
}

} // namespace
