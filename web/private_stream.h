// The private packet stream: each encoded frame behind a 16-byte header, to HTTP
// clients and, when configured, in UDP fragments.
#pragma once

#include <cstdint>

void private_push_video(int channel, int payload_type, const uint8_t* data, int length, int kind, int64_t pts);
void private_push_audio(int group, const uint8_t* data, int length, int audio_code, int64_t pts, int extra);
