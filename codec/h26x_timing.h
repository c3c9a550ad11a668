// Picture-timing helpers over H.264/H.265 access units: the SPS flag that lets a
// picture-timing SEI carry its picture structure, and the insertion of a timing
// SEI (picture counter and time of day) before each picture of a channel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/coded_frame.h"

// Sets pic_struct_present_flag in the VUI of an H.264 SPS unit (with its 4-byte
// start code) in place; the unit keeps its length: the two bytes that end the
// rewritten unit's last non-zero byte replace the unit's last two bytes. Always 0;
// a unit that cannot be parsed is left as it was.
int patch_sps_pic_struct(uint8_t* sps, int length);


// Puts the channel's timing SEI (H.264: buffering period and picture timing;
// H.265: time code) before the picture of an access unit. A key frame restarts the
// counter, has its SPS patched and gets the time of day; other frames only count.
// Returns 0 with the new access unit in out; -1 for a parameter-set frame, a
// channel outside 0-15, another payload, or a key unit without SPS (H.264) or IDR.
int insert_time_sei(int channel, const coded_frame& frame, std::vector<uint8_t>& out);
