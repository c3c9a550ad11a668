// The private packet stream: each encoded frame behind a 16-byte header, to HTTP
// clients and, when configured, in UDP fragments.
#pragma once

#include <cstdint>

void private_push_video(int channel, int payload_type, const uint8_t* data, int length, int kind, int64_t pts);
// rate: the G.711 sample rate in Hz for code 110, 0 for the other codes.
void private_push_audio(int group, const uint8_t* data, int length, int64_t pts, int audio_code, int rate);
