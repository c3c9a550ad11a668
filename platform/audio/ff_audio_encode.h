// Shared FFmpeg steps of the vendor audio encoder stand-ins: open an encoder
// context and run one frame through it into a caller-sized buffer.
#pragma once

#include <cstdint>

struct AVCodecContext;
struct AVFrame;

// Opens the named encoder for `channels` channels of planar samples of `sample_fmt`
// (an AVSampleFormat) at `rate` and `bit_rate`; null on failure.
AVCodecContext* ff_audio_open(const char* encoder, int sample_fmt, int rate, int channels, int bit_rate);
void ff_audio_close(AVCodecContext** ctx);
// Sends `frame` and appends every packet that comes out to `out` (room bytes);
// *length receives the bytes written. Returns 0, or -1 when encoding failed or a
// packet did not fit (that packet is dropped).
int ff_audio_encode(AVCodecContext* ctx, AVFrame* frame, uint8_t* out, int room, int* length);
