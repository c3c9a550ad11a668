// Picture-timing helpers over H.264/H.265 access units: the SPS flag that lets a
// picture-timing SEI carry its picture structure, and the insertion of a timing
// SEI (picture counter and time of day) before each picture of a channel.
#pragma once

#include <cstdint>
#include <vector>

// Sets pic_struct_present_flag in the VUI of an H.264 SPS unit (with its 4-byte
// start code) in place; the unit keeps its length: the two bytes that end the
// rewritten unit's last non-zero byte replace the unit's last two bytes. Always 0;
// a unit that cannot be parsed is left as it was.
int patch_sps_pic_struct(uint8_t* sps, int length);


// Puts the channel's timing SEI (payload 96: buffering period and picture timing;
// 265: time code) before the picture of an access unit. kind 1: key unit (the
// counter restarts, the SPS is patched, the time of day is written), 0: other.
// Returns 0 with the new access unit in out; -1 for kind 2, a channel outside
// 0-15, another payload, or a key unit without SPS (H.264) or IDR.
int insert_time_sei(int channel, int payload_type, int kind, const uint8_t* data, int length,
                    std::vector<uint8_t>& out);
