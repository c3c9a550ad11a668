// The G.711 path: every input group's right channel converted to 8000 Hz (or the
// group's encoder rate), cut into 20-ms blocks and coded as A-law or mu-law.
#pragma once

#include "netutil/g711_tables.h"

#include <cstdint>

// Prepares the group's converter and ring at every pipeline turn and group restart.
void g711_channel_init(int group, unsigned capture_rate, unsigned encoder_rate);
// Converts, buffers and codes one PCM block of the group's right channel.
void encode_g711_audio(int group, const int16_t* samples, int byte_length, int64_t capture_pts);
