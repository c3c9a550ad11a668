// Helpers over encoded H.264 / H.265 access units in Annex B form (units behind
// 4-byte start codes): finding a unit of a type inside an access unit. The
// picture-timing helpers are in codec/h26x_timing.h.
#pragma once

#include <cstdint>

#include "core/media_words.h"

// The first 00 00 01 start code at or after `from`, or `end` when there is none.
// It looks for the 01 byte with memchr and checks the two bytes before it, so a
// unit's payload is passed over many bytes at a time.
const uint8_t* find_start_code(const uint8_t* from, const uint8_t* end);

// Looks for the first unit of wanted_type at or after *position (payload_h265:
// H.265 types, anything else: H.264). Returns the wanted type's low 8 bits and
// sets *position (the unit's start code) and *length (up to the next 4-byte start
// code or the end); -1 with the outs unchanged when there is none.
int find_nal_unit(payload_type payload, const uint8_t* data, int length, int wanted_type, int* position,
                  int* unit_length);
