/*
 * Scans Annex B data for start codes and for units of a given type. find_start_code takes 3-byte
 * codes, while find_nal_unit steps through 4-byte ones only.
 */
#include "codec/h26x_units.h"

#include "core/media_words.h"

#include <cstring>

const uint8_t* find_start_code(const uint8_t* from, const uint8_t* end)
{
    if (end - from < 3)
        return end;
    // A 01 byte can end a start code only from the third byte on.
    const uint8_t* at = from + 2;
    while (at < end) {
        const void* one = std::memchr(at, 1, size_t(end - at));
        if (!one)
            return end;
        at = static_cast<const uint8_t*>(one);
        if (at[-1] == 0 && at[-2] == 0)
            return at - 2;
        // The next code's 01 needs two zeros after this 01: it lies 3 bytes on at least.
        at += 3;
    }
    return end;
}

int find_nal_unit(payload_type payload, const uint8_t* data, int length, int wanted_type, int* position,
                  int* unit_length)
{
    int start = *position;
    if (start < 0 || length - start <= 4 || start >= length - 5)
        return -1;
    int match = -1;
    int result = -1;
    // Stops at length - 6, so a start code found here has at least two bytes behind it; one nearer
    // the end is counted as part of the unit before it.
    for (int i = start; i <= length - 6; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 0 || data[i + 3] != 1)
            continue;
        // The first start code after the match closes the unit: a match at 10 and a code at 40
        // give length 30.
        if (match >= 0) {
            *position = match;
            *unit_length = i - match;
            return result;
        }
        // The type sits in different header bits: 0x67 is H.264 type 7, 0x4E is H.265 type 39.
        int type = payload == payload_h265 ? (data[i + 4] >> 1) & 0x3F : data[i + 4] & 0x1F;
        if (type == wanted_type && (wanted_type & 0xFF) != 0) {
            match = i;
            result = wanted_type & 0xFF;
        }
    }
    if (match < 0)
        return -1;
    *position = match;
    *unit_length = length - match;
    return result;
}
