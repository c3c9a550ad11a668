// H.264 and H.265 NAL unit walking, length prefixes and decoder configuration records.
#include "outputs/avc_config.h"

#include "codec/h26x_units.h"
#include "codec/rbsp_bits.h"

#include <cstring>

namespace {

// Offset of the next 00 00 01 at or after pos, or size when there is none.
size_t find_start_code(const uint8_t* d, size_t size, size_t pos)
{
    // The leading :: reaches the global function, which this one hides by having the same name. It
    // works on pointers; the subtraction turns its result back into an offset.
    return size_t(::find_start_code(d + pos, d + size) - d);
}

// The end of the unit that starts at `start` when the next start code is at
// `code`: a zero before that code belongs to it (4-byte form).
size_t unit_end(const uint8_t* data, size_t size, size_t start, size_t code)
{
    size_t end = code;
    // For 00 00 01 67 42 00 00 00 01 the unit starts at 3 and the next code is found at 6. The
    // zero at 5 is dropped, which leaves 67 42. When code equals size no start code follows, and
    // the last unit keeps its zeros.
    while (end > start && code < size && data[end - 1] == 0)
        --end;
    return end;
}

void put16(std::vector<uint8_t>& o, unsigned v)
{
    // Big-endian, and higher bits are lost, so the record builders admit no unit above 0xFFFF
    // bytes.
    o.push_back(uint8_t(v >> 8));
    o.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t>& o, uint32_t v)
{
    o.push_back(uint8_t(v >> 24));
    o.push_back(uint8_t(v >> 16));
    o.push_back(uint8_t(v >> 8));
    o.push_back(uint8_t(v));
}

// Reads the bits of a NAL unit's payload with the emulation prevention bytes removed.
class rbsp_reader {
public:
    // Works on its own unescaped copy, so bit positions count payload bits and the source buffer
    // is not needed afterwards.
    rbsp_reader(const uint8_t* d, size_t size) : bytes_(rbsp_from_payload(d, size)) {}
    uint32_t bits(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            size_t byte = pos_ >> 3;
            // Reading past the end returns 0 and sets a flag that stays set. A parser can
            // therefore read straight through and ask ok() once at the end.
            if (byte >= bytes_.size()) {
                overrun_ = true;
                return 0;
            }
            // Highest bit first: position 10 is byte 1, shifted right by 5.
            v = (v << 1) | ((bytes_[byte] >> (7 - (pos_ & 7))) & 1);
            ++pos_;
        }
        return v;
    }
    // Does not check the end itself; a skip far past it shows in the next bits() call or in ok().
    void skip(size_t n) { pos_ += n; }
    // Reads an unsigned Exp-Golomb number: n zeros, a one, then n more bits. For 00101, n is 2,
    // the loop consumes the one, and 3 plus the bits 01 gives 4.
    uint32_t ue()
    {
        int zeros = 0;
        while (bits(1) == 0) {
            // bits() returns 0 after the end, so without the overrun test the loop would go on
            // counting zeros that are not there. More than 31 zeros would not fit the 32-bit shift
            // below.
            if (overrun_ || ++zeros > 31)
                return overrun_ = true, 0;
        }
        return zeros ? ((1u << zeros) - 1) + bits(zeros) : 0;
    }
    bool ok() const { return !overrun_ && (pos_ >> 3) <= bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

// The SPS values that the hvcC record repeats. profile_space_tier_idc stays packed as in the
// stream: two bits of profile space, one tier bit, five bits of profile.
struct hevc_sps_info {
    uint8_t profile_space_tier_idc = 0;
    uint32_t compat_flags = 0;
    uint64_t constraint_flags = 0;  // 48 bits
    uint8_t level_idc = 0;
    uint32_t chroma_format_idc = 1;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    uint32_t max_sub_layers = 1;
    uint32_t temporal_id_nested = 0;
};

bool parse_hevc_sps(const nal_unit& sps, hevc_sps_info& info)
{
    if (sps.size < 3)
        return false;
    // Skips the two-byte H.265 NAL header; the size test above leaves at least one payload byte.
    rbsp_reader r(sps.data + 2, sps.size - 2);
    r.bits(4);  // sps_video_parameter_set_id
    uint32_t max_sub_layers_minus1 = r.bits(3);
    info.max_sub_layers = max_sub_layers_minus1 + 1;
    info.temporal_id_nested = r.bits(1);
    info.profile_space_tier_idc = uint8_t(r.bits(8));
    info.compat_flags = r.bits(32);
    info.constraint_flags = (uint64_t(r.bits(16)) << 32) | r.bits(32);
    info.level_idc = uint8_t(r.bits(8));
    // The flags of all sub-layers come before their data, so they must be remembered. The
    // three-bit count is at most 7 and stays inside the arrays.
    bool profile_present[8] = {}, level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = r.bits(1);
        level_present[i] = r.bits(1);
    }
    // Once there is a sub-layer, the stream holds eight pairs of flag bits, the unused ones as
    // padding. With two sub-layers, six more pairs are read here; leaving them out would shift
    // every later field.
    if (max_sub_layers_minus1 > 0)
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i)
            r.bits(2);
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        // A sub-layer's profile data takes 88 bits and its level 8. The record does not need them,
        // but the reader has to pass them.
        if (profile_present[i])
            r.skip(88);
        if (level_present[i])
            r.skip(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    info.chroma_format_idc = r.ue();
    if (info.chroma_format_idc == 3)
        r.bits(1);
    r.ue();  // pic_width_in_luma_samples
    r.ue();  // pic_height_in_luma_samples
    // The conformance window flag, followed by its four offsets when set.
    if (r.bits(1))
        for (int i = 0; i < 4; ++i)
            r.ue();
    info.bit_depth_luma_minus8 = r.ue();
    info.bit_depth_chroma_minus8 = r.ue();
    // The builder ORs these values into fields of two and three bits, so larger ones would run
    // into the reserved bits. ok() turns down a truncated SPS, whose missing fields were read as
    // 0.
    return r.ok() && info.chroma_format_idc <= 3 && info.bit_depth_luma_minus8 <= 7 &&
           info.bit_depth_chroma_minus8 <= 7;
}

}  // namespace

std::vector<nal_unit> split_annexb(const uint8_t* data, size_t size)
{
    // The units point into data and copy nothing, so the buffer must outlive them.
    std::vector<nal_unit> units;
    if (!data)
        return units;
    size_t code = find_start_code(data, size, 0);
    while (code < size) {
        const size_t start = code + 3;
        code = find_start_code(data, size, start);
        const size_t end = unit_end(data, size, start, code);
        // Two start codes in a row enclose nothing and give no unit.
        if (end > start)
            units.push_back({data + start, end - start});
    }
    return units;
}

const uint8_t* annexb_walker::next()
{
    if (!data_)
        return nullptr;
    for (;;) {
        const size_t code = find_start_code(data_, size_, search_);
        if (code >= size_)
            return nullptr;
        const size_t start = code + 3;
        // Moves past this start code before any return below, so the next call finds the following
        // one. After the last unit, further calls keep returning null.
        search_ = start;
        // A unit whose first byte is not zero is not empty; only a zero first
        // byte needs the unit's end to tell an empty unit (skipped) from a real one.
        if (start >= size_)
            return nullptr;
        if (data_[start] != 0 || unit_end(data_, size_, start, find_start_code(data_, size_, start)) > start)
            return data_ + start;
    }
}

bool starts_with_start_code(const uint8_t* d, size_t size)
{
    if (size >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1)
        return true;
    return size >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

void annexb_to_length_prefixed(const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    for (const nal_unit& n : split_annexb(data, size)) {
        // The length is always four bytes, which is what the lengthSizeMinusOne of 3 in both
        // records announces.
        put32(out, uint32_t(n.size));
        out.insert(out.end(), n.data, n.data + n.size);
    }
}

bool build_avcc(const uint8_t* extradata, size_t size, std::vector<uint8_t>& out)
{
    out.clear();
    // Comes before the first read of extradata, so a null pointer with size 0 gives an empty
    // record and true.
    if (size < 4)
        return true;
    // An Annex B start code begins with a zero byte, so a first byte of 1 marks a finished record.
    if (extradata[0] == 1) {
        out.assign(extradata, extradata + size);
        return true;
    }
    std::vector<nal_unit> sps, pps;
    for (const nal_unit& n : split_annexb(extradata, size)) {
        // The record copies bytes 1 to 3 of the first SPS, hence at least four bytes, and stores
        // lengths in 16 bits. A unit outside these limits is treated as absent.
        if (h264_nal_type(n) == 7 && n.size >= 4 && n.size <= 0xFFFF)
            sps.push_back(n);
        else if (h264_nal_type(n) == 8 && n.size <= 0xFFFF)
            pps.push_back(n);
    }
    // The SPS count has five bits in the record and the PPS count eight. out is still empty when
    // this refuses.
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255)
        return false;
    out.push_back(1);               // configurationVersion
    out.push_back(sps[0].data[1]);  // AVCProfileIndication
    out.push_back(sps[0].data[2]);  // profile_compatibility
    out.push_back(sps[0].data[3]);  // AVCLevelIndication
    out.push_back(0xFF);            // lengthSizeMinusOne 3
    // The upper three bits are reserved ones: a single SPS gives 0xE1.
    out.push_back(uint8_t(0xE0 | sps.size()));
    for (const nal_unit& n : sps) {
        put16(out, unsigned(n.size));
        out.insert(out.end(), n.data, n.data + n.size);
    }
    out.push_back(uint8_t(pps.size()));
    for (const nal_unit& n : pps) {
        put16(out, unsigned(n.size));
        out.insert(out.end(), n.data, n.data + n.size);
    }
    return true;
}

bool build_hvcc(const uint8_t* extradata, size_t size, std::vector<uint8_t>& out)
{
    out.clear();
    if (size >= 1 && extradata[0] == 1) {
        out.assign(extradata, extradata + size);
        return true;
    }
    // Arrays in the order VPS, SPS, PPS, prefix SEI, suffix SEI.
    const int types[5] = {32, 33, 34, 39, 40};
    // One list per entry of types, so units are grouped by type whatever their order in the
    // extradata, and keep their order within a type.
    std::vector<nal_unit> arrays[5];
    for (const nal_unit& n : split_annexb(extradata, size)) {
        for (int i = 0; i < 5; ++i)
            if (hevc_nal_type(n) == types[i] && n.size <= 0xFFFF)
                arrays[i].push_back(n);
    }
    if (arrays[0].empty() || arrays[1].empty() || arrays[2].empty())
        return false;
    hevc_sps_info info;
    // The first SPS alone supplies the profile, level and format fields; further ones are just
    // copied into their array.
    if (!parse_hevc_sps(arrays[1][0], info))
        return false;

    out.push_back(1);  // configurationVersion
    out.push_back(info.profile_space_tier_idc);
    put32(out, info.compat_flags);
    // Six bytes, highest first: shifts 40, 32, 24, 16, 8 and 0.
    for (int shift = 40; shift >= 0; shift -= 8)
        out.push_back(uint8_t(info.constraint_flags >> shift));
    out.push_back(info.level_idc);
    put16(out, 0xF000);  // min_spatial_segmentation_idc 0: not stated
    out.push_back(0xFC);  // parallelismType 0: not stated
    // The OR sets the reserved upper bits: chroma format 1 (4:2:0) gives 0xFD.
    out.push_back(uint8_t(0xFC | info.chroma_format_idc));
    out.push_back(uint8_t(0xF8 | info.bit_depth_luma_minus8));
    out.push_back(uint8_t(0xF8 | info.bit_depth_chroma_minus8));
    put16(out, 0);  // avgFrameRate: not stated
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne 3.
    out.push_back(uint8_t(((info.max_sub_layers & 7) << 3) | (info.temporal_id_nested << 2) | 3));
    // The count precedes the arrays and must match the number written below, so empty ones are
    // left out in both places.
    int arrays_used = 0;
    for (const auto& a : arrays)
        arrays_used += !a.empty();
    out.push_back(uint8_t(arrays_used));
    for (int i = 0; i < 5; ++i) {
        if (arrays[i].empty())
            continue;
        out.push_back(uint8_t(types[i] & 0x3F));  // array_completeness 0
        put16(out, unsigned(arrays[i].size()));
        for (const nal_unit& n : arrays[i]) {
            put16(out, unsigned(n.size));
            out.insert(out.end(), n.data, n.data + n.size);
        }
    }
    return true;
}
