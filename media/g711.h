// G.711 A-law and mu-law encoding of each group's audio in 20-ms blocks.
#pragma once

#include <cstdint>

// Builds the A-law and mu-law tables once at start-up.
void g711_init();
// Prepares the group's converter and ring at every pipeline turn and group restart.
void g711_channel_init(int group, unsigned capture_rate, unsigned encoder_rate);
// Converts, buffers and codes one PCM block of the group's right channel.
void encode_g711_audio(int group, const int16_t* samples, int byte_length, int64_t capture_pts);
