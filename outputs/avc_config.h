// H.264 and H.265 stream helpers of the container writers: walking the NAL units of
// an Annex B buffer, rewriting them with 4-byte length prefixes, and building the
// AVCDecoderConfigurationRecord (avcC) and HEVCDecoderConfigurationRecord (hvcC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct nal_unit {
    const uint8_t* data;  // first byte of the NAL header
    size_t size;          // bytes up to the next start code or the end
};

// Splits an Annex B buffer (3- or 4-byte start codes) into its NAL units, in order.
// Bytes before the first start code are not a unit. Trailing zero bytes of a unit
// (the first byte of a following 4-byte start code) are not counted.
std::vector<nal_unit> split_annexb(const uint8_t* data, size_t size);

// Walks the units of an Annex B buffer one at a time, the same units as
// split_annexb, without measuring them: a caller that stops at a unit (the first
// slice, say) reads only the bytes before that unit's start code.
class annexb_walker {
public:
    annexb_walker(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // The first byte (the header) of the next unit; null after the last.
    const uint8_t* next();

private:
    const uint8_t* data_;
    size_t size_;
    size_t search_ = 0;
};

// True when the buffer begins with 00 00 01 or 00 00 00 01.
bool starts_with_start_code(const uint8_t* data, size_t size);

inline int h264_nal_type(const nal_unit& n) { return n.size ? n.data[0] & 0x1F : -1; }
inline int hevc_nal_type(const nal_unit& n) { return n.size ? (n.data[0] >> 1) & 0x3F : -1; }

// Appends every NAL unit of an Annex B buffer to out, each behind its 4-byte
// big-endian length.
void annexb_to_length_prefixed(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// avcC from Annex B parameter sets (SPS and PPS). Extradata that already is a record
// (first byte 1) is copied. Fewer than 4 bytes give an empty record. Returns false
// when Annex B extradata holds no SPS or no PPS.
bool build_avcc(const uint8_t* extradata, size_t size, std::vector<uint8_t>& out);

// hvcC from Annex B VPS, SPS, PPS (and SEI) units, array_completeness 0 in every
// array. Extradata that already is a record (first byte 1) is copied. Returns false
// when a VPS, SPS or PPS is missing or the SPS cannot be read.
bool build_hvcc(const uint8_t* extradata, size_t size, std::vector<uint8_t>& out);
