// Our reader of FLV files as the tests see them: the tags with their times and
// trailing PreviousTagSize, the HEVC sequence header (hvcC) with its parameter sets,
// and a video tag's length-prefixed units turned back into an Annex B stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct flv_tag {
    int type;
    uint32_t ts;
    std::vector<uint8_t> data;
    uint32_t previous_size;  // the PreviousTagSize after it
};

// Splits an FLV file into its tags; false when the framing is broken.
bool parse_flv(const std::vector<uint8_t>& bytes, std::vector<flv_tag>& tags);

// The parameter-set units of an hvcC record, in its order, each with its NAL unit
// type; false when the record is cut short.
struct hevc_unit {
    int type;
    std::vector<uint8_t> bytes;
};
bool hvcc_units(const std::vector<uint8_t>& hvcc, int& length_size, std::vector<hevc_unit>& units);

// Appends the units of length-prefixed data as Annex B (4-byte start codes); false
// when a length runs past the end.
bool length_prefixed_to_annexb(const uint8_t* data, size_t size, int length_size, std::vector<uint8_t>& out);
