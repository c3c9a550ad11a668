/*
 * Walks three byte layouts with one moving position and checks each stated length against the
 * bytes left before it copies, so cut input gives false. The functions share no state, but results
 * feed on: the data of a tag holds the hvcC record or the length-prefixed units, and the length
 * size read from the record says how to split those units. Output is appended to the caller's
 * vectors, and what was read before a failure stays there.
 */
#include "flv_reader.h"

#include <cstring>

namespace {

uint32_t rb16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t rb24(const uint8_t* p) { return uint32_t(p[0]) << 16 | p[1] << 8 | p[2]; }
uint32_t rb32(const uint8_t* p) { return rb24(p) << 8 | p[3]; }

const uint8_t start_code[] = {0, 0, 0, 1};

} // namespace

bool parse_flv(const std::vector<uint8_t>& b, std::vector<flv_tag>& tags)
{
    if (b.size() < 13 || memcmp(b.data(), "FLV", 3) != 0 || rb32(&b[5]) != 9 || rb32(&b[9]) != 0)
        return false;
    size_t pos = 13;
    while (pos + 11 <= b.size()) {
        flv_tag t;
        t.type = b[pos];
        const uint32_t size = rb24(&b[pos + 1]);
        // The low 24 bits come first and the top 8 follow them: D4 A8 00 then 55 gives 0x55D4A800.
        t.ts = rb24(&b[pos + 4]) | uint32_t(b[pos + 7]) << 24;
        if (rb24(&b[pos + 8]) != 0 || pos + 11 + size + 4 > b.size())
            return false;
        t.data.assign(b.begin() + long(pos + 11), b.begin() + long(pos + 11 + size));
        t.previous_size = rb32(&b[pos + 11 + size]);
        tags.push_back(std::move(t));
        pos += 11 + size + 4;
    }
    // A rest shorter than a tag header ends the loop and fails here.
    return pos == b.size();
}

bool hvcc_units(const std::vector<uint8_t>& hvcc, int& length_size, std::vector<hevc_unit>& units)
{
    // 22 bytes of profile, level and format fields, then the arrays.
    if (hvcc.size() < 23 || hvcc[0] != 1)
        return false;
    // The field stores the size minus one, so 3 means 4-byte lengths.
    length_size = (hvcc[21] & 3) + 1;
    size_t pos = 23;
    for (int array = 0; array < hvcc[22]; ++array) {
        if (pos + 3 > hvcc.size())
            return false;
        const int type = hvcc[pos] & 0x3f;
        const uint32_t count = rb16(&hvcc[pos + 1]);
        pos += 3;
        for (uint32_t i = 0; i < count; ++i) {
            if (pos + 2 > hvcc.size())
                return false;
            const uint32_t size = rb16(&hvcc[pos]);
            if (pos + 2 + size > hvcc.size())
                return false;
            units.push_back({type, std::vector<uint8_t>(hvcc.begin() + long(pos + 2), hvcc.begin() + long(pos + 2 + size))});
            pos += 2 + size;
        }
    }
    return pos == hvcc.size();
}

bool length_prefixed_to_annexb(const uint8_t* data, size_t size, int length_size, std::vector<uint8_t>& out)
{
    size_t pos = 0;
    while (pos < size) {
        if (pos + size_t(length_size) > size)
            return false;
        uint32_t length = 0;
        for (int i = 0; i < length_size; ++i)
            length = length << 8 | data[pos + size_t(i)];
        pos += size_t(length_size);
        // pos is at most size here, so the subtraction cannot wrap, as a sum with a huge length
        // might.
        if (length > size - pos)
            return false;
        out.insert(out.end(), start_code, start_code + 4);
        out.insert(out.end(), data + pos, data + pos + length);
        pos += length;
    }
    return true;
}
