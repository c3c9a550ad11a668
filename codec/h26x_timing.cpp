/*
 * Puts a timing SEI in front of a picture and, for H.264 key frames, patches the SPS flag that
 * goes with it. insert_time_sei keeps an unescaped template and a counter for each of 16 channels,
 * writes counter and time into it by bit position, then escapes it and splices it into a copy of
 * the frame. The SPS goes from payload to RBSP, through a bit-by-bit copy, and back, because an
 * added field shifts all bits behind it. The time is written on key frames, and later frames
 * repeat it.
 */
#include "codec/h26x_timing.h"

#include "core/media_words.h"

#include "codec/h26x_units.h"
#include "codec/rbsp_bits.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Reads and writes the same bits, so that an SPS is rewritten field by field.
class bit_copier {
public:
    // The reader keeps only a pointer to the bytes, so rbsp must outlive the copier.
    bit_copier(const std::vector<uint8_t>& rbsp) : in_(rbsp.data(), rbsp.size()) {}
    uint32_t copy(int n)
    {
        uint32_t v = in_.bits(n);
        out_.bits(v, n);
        return v;
    }
    uint32_t copy_ue()
    {
        uint32_t v = in_.ue();
        out_.ue(v);
        return v;
    }
    // The bits pass through copy_ue unchanged; only the returned value is mapped to signed: codes
    // 1, 2, 3, 4 give 1, -1, 2, -2.
    int32_t copy_se()
    {
        uint32_t code = copy_ue();
        return (code & 1) ? int32_t((code + 1) / 2) : -int32_t(code / 2);
    }
    bit_reader& in() { return in_; }
    bit_writer& out() { return out_; }

private:
    bit_reader in_;
    bit_writer out_;
};

// Deltas are present only until next becomes 0; from there on no more bits belong to the list.
// With last at 8, a delta of -8 gives 0 and ends the reading.
void copy_scaling_list(bit_copier& c, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        // 64-bit and wrapped into 0-255: a delta outside -128..127 (a damaged SPS)
        // must not overflow.
        if (next != 0)
            next = int(((int64_t(last) + c.copy_se()) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

void copy_hrd(bit_copier& c)
{
    // The stream holds the count less one. H.264 allows 32 entries at most, and the loop's limit
    // keeps a damaged count from running on.
    uint32_t count = c.copy_ue() + 1;
    c.copy(8); // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        c.copy_ue();
        c.copy_ue();
        c.copy(1);
    }
    c.copy(20); // four 5-bit lengths
}

// Copies the VUI up to pic_struct_present_flag, which it writes as 1.
void copy_vui_setting_pic_struct(bit_copier& c)
{
    if (c.copy(1) && c.copy(8) == 255) // aspect ratio, extended SAR
        c.copy(32);
    if (c.copy(1)) // overscan
        c.copy(1);
    if (c.copy(1)) { // video signal type
        c.copy(4);
        if (c.copy(1))
            c.copy(24);
    }
    if (c.copy(1)) { // chroma location
        c.copy_ue();
        c.copy_ue();
    }
    if (c.copy(1)) { // timing: units per tick, time scale, fixed rate
        c.copy(32);
        c.copy(32);
        c.copy(1);
    }
    bool nal = c.copy(1);
    if (nal)
        copy_hrd(c);
    bool vcl = c.copy(1);
    if (vcl)
        copy_hrd(c);
    if (nal || vcl)
        c.copy(1); // low_delay_hrd_flag
    // The old flag is read and dropped, which leaves the reader just behind it, so the caller can
    // copy whatever follows unchanged.
    c.in().bits(1);
    c.out().bits(1, 1);
}

// The RBSP of an SPS with pic_struct_present_flag set; empty when it cannot be parsed.
std::vector<uint8_t> sps_with_pic_struct(const std::vector<uint8_t>& rbsp)
{
    bit_copier c(rbsp);
    uint32_t profile = c.copy(8);
    c.copy(16); // constraint flags, level
    c.copy_ue();
    static const uint32_t high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    // Only these profiles carry the chroma format, bit depths and scaling lists here. A wrong
    // choice would misplace every later field.
    if (std::find(std::begin(high), std::end(high), profile) != std::end(high)) {
        uint32_t chroma = c.copy_ue();
        if (chroma == 3)
            c.copy(1);
        c.copy_ue();
        c.copy_ue();
        c.copy(1);
        // Six lists of 16 entries come first, then lists of 64: two of them, or six when chroma is
        // 3 (4:4:4).
        if (c.copy(1))
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (c.copy(1))
                    copy_scaling_list(c, i < 6 ? 16 : 64);
    }
    c.copy_ue(); // log2_max_frame_num_minus4
    uint32_t poc = c.copy_ue();
    if (poc == 0) {
        c.copy_ue();
    } else if (poc == 1) {
        c.copy(1);
        c.copy_se();
        c.copy_se();
        uint32_t cycle = c.copy_ue();
        // The limit stops a damaged cycle length from looping for billions of rounds.
        for (uint32_t i = 0; i < cycle && i < 256; ++i)
            c.copy_se();
    }
    c.copy_ue();
    c.copy(1);
    c.copy_ue();
    c.copy_ue();
    if (!c.copy(1)) // frame_mbs_only_flag
        c.copy(1);
    c.copy(1);
    if (c.copy(1)) // frame cropping
        for (int i = 0; i < 4; ++i)
            c.copy_ue();
    // The VUI-present flag is read without being copied: the output has a VUI in either case, so
    // both branches write 1.
    if (c.in().bits(1)) {
        c.out().bits(1, 1);
        copy_vui_setting_pic_struct(c);
    } else {
        // A VUI with only the picture-structure flag.
        c.out().bits(1, 1);
        c.out().bits(0, 7); // aspect, overscan, signal, chroma, timing, NAL and VCL HRD: absent
        c.out().bits(1, 1); // pic_struct_present_flag
        c.out().bits(0, 1); // bitstream_restriction_flag
    }
    // One check covers all the reads above, because the failed flag stays set once a read has run
    // past the end.
    if (c.in().failed())
        return {};
    // The rest up to the stop bit, then a new stop bit and alignment.
    size_t end = c.in().size_bits();
    // Walks back over the trailing zeros until end - 1 is the stop bit. For 10 bytes ending in
    // 0x80, end falls from 80 to 73 and the stop bit is bit 72.
    while (end > 0 && !((rbsp[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1))
        --end;
    // A reader already beyond the stop bit has taken padding for fields, so the result is dropped.
    if (end == 0 || end - 1 < c.in().position())
        return {};
    while (c.in().position() < end - 1)
        c.copy(1);
    c.out().bits(1, 1);
    return c.out().bytes();
}

} // namespace

int patch_sps_pic_struct(uint8_t* sps, int length)
{
    // Seven bytes leave at least two behind the start code and header, so the writes to the last
    // two cannot touch those.
    if (!sps || length < 7)
        return 0;
    // The emulation bytes must go before the bits are parsed: an 03 left in would shift every
    // field after it.
    std::vector<uint8_t> rbsp = rbsp_from_payload(sps + 5, size_t(length - 5));
    std::vector<uint8_t> patched = sps_with_pic_struct(rbsp);
    if (patched.empty())
        return 0;
    std::vector<uint8_t> payload = payload_from_rbsp(patched);
    // Zero-filled, so that after a shorter payload the backward scan below passes over the unused
    // tail.
    std::vector<uint8_t> scratch(size_t(length), 0);
    memcpy(scratch.data(), sps, 5); // start code and unit header
    memcpy(scratch.data() + 5, payload.data(), std::min(payload.size(), scratch.size() - 5));
    int last = length - 1;
    while (last > 0 && scratch[size_t(last)] == 0)
        --last;
    if (last < 1)
        return 0;
    sps[length - 2] = scratch[size_t(last) - 1];
    sps[length - 1] = scratch[size_t(last)];
    return 0;
}

namespace {

const uint8_t h264_template[] = {0, 0, 0, 1, 0x06, 0x00, 0x01, 0xC0, 0x01, 0x07, 0x0C, 0x04,
                                 0x1E, 0x51, 0x44, 0x08, 0x00, 0x80};
const uint8_t h265_template[] = {0, 0, 0, 1, 0x4E, 0x01, 0x88, 0x06, 0x60, 0x40, 0x08, 0x20, 0x84, 0x00, 0x80};

// Bit positions (from the template's first byte) of the picture counter and the
// seconds, minutes and hours fields.
struct template_layout {
    size_t counter;
    int counter_bits;
    size_t seconds;
};
// Positions include the 4-byte start code: 96 is the first bit of byte 12. The fields lie end to
// end, so seconds start at 96 + 8 = 104, minutes at 110 and hours at 116.
const template_layout h264_layout = {96, 8, 104};
const template_layout h265_layout = {76, 9, 85};

struct channel_sei {
    // -1 until a template has been loaded for the channel.
    int payload = -1;
    std::vector<uint8_t> rbsp; // the template, emulation bytes not yet added
    uint32_t counter = 0;
};

// Guards all channels' state; insert_time_sei holds it from the first look at the state to its
// return.
std::mutex sei_mutex;
channel_sei sei_state[16];

} // namespace

int insert_time_sei(int channel, const coded_frame& frame, std::vector<uint8_t>& out)
{
    const payload_type payload = frame.type;
    const frame_kind kind = frame.kind;
    const uint8_t* data = frame.data;
    const int length = frame.length;
    if (kind == frame_parameter_sets || channel < 0 || channel > 15 || (payload != payload_h264 && payload != payload_h265) || !data)
        return -1;
    std::lock_guard<std::mutex> guard(sei_mutex);
    channel_sei& st = sei_state[channel];
    bool h265 = payload == payload_h265;
    // A channel's first frame or a change of codec loads a fresh template, since the two layouts
    // differ.
    if (st.payload != payload) {
        st.payload = payload;
        st.rbsp = h265 ? std::vector<uint8_t>(std::begin(h265_template), std::end(h265_template))
                       : std::vector<uint8_t>(std::begin(h264_template), std::end(h264_template));
        st.counter = 0;
    }
    const template_layout& at = h265 ? h265_layout : h264_layout;
    // The SPS is patched in this copy, so the caller's frame data stays as it was.
    std::vector<uint8_t> unit(data, data + length);
    // These defaults serve frames that are not key frames: nothing goes before the SEI and the
    // whole frame follows it.
    size_t head_end = 0, idr_pos = 0, idr_len = size_t(length);
    if (kind == frame_key) {
        st.counter = 0;
        int pos = 0, len = 0;
        if (!h265) {
            if (find_nal_unit(payload, unit.data(), length, 7, &pos, &len) < 0) {
                puts("not find sps");
                return -1;
            }
            patch_sps_pic_struct(unit.data() + pos, len);
        }
        int sei_pos = 0, sei_len = 0;
        bool sei = find_nal_unit(payload, unit.data(), length, h265 ? 39 : 6, &sei_pos, &sei_len) >= 0;
        pos = 0;
        if (find_nal_unit(payload, unit.data(), length, h265 ? 19 : 5, &pos, &len) < 0) {
            puts("not find idr");
            return -1;
        }
        idr_pos = size_t(pos);
        idr_len = size_t(len);
        // With an SEI already ahead of the IDR, the head ends where that SEI starts, so the bytes
        // from there to the IDR are replaced by the new one.
        head_end = sei ? size_t(sei_pos) : idr_pos;
        time_t now = time(nullptr);
        struct tm local;
        // On failure the template keeps its earlier time bits and the frame still gets its SEI.
        if (!localtime_r(&now, &local)) {
            puts("localtime failed!");
        } else {
            put_bits(st.rbsp.data(), at.seconds, 6, uint32_t(local.tm_sec) & 63);
            put_bits(st.rbsp.data(), at.seconds + 6, 6, uint32_t(local.tm_min));
            put_bits(st.rbsp.data(), at.seconds + 12, 5, uint32_t(local.tm_hour));
        }
    }
    // Only the low counter_bits are stored, so the H.264 field wraps from 255 to 0 and the H.265
    // one from 511 to 0.
    put_bits(st.rbsp.data(), at.counter, at.counter_bits, st.counter);
    ++st.counter;
    out.clear();
    out.insert(out.end(), unit.begin(), unit.begin() + long(head_end));
    out.insert(out.end(), st.rbsp.begin(), st.rbsp.begin() + 4);
    // The start code stays out of the escaping, which would otherwise break up its 00 00 00 01
    // with an 03. The template itself stays unescaped, so the bit positions hold for the next
    // frame.
    std::vector<uint8_t> body(st.rbsp.begin() + 4, st.rbsp.end());
    std::vector<uint8_t> escaped = payload_from_rbsp(body);
    out.insert(out.end(), escaped.begin(), escaped.end());
    out.insert(out.end(), unit.begin() + long(idr_pos), unit.begin() + long(idr_pos + idr_len));
    return 0;
}
