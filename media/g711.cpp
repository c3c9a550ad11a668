#include "media/g711.h"

void g711_init() {}
void g711_channel_init(int group, unsigned capture_rate, unsigned encoder_rate) {}
void encode_g711_audio(int group, const int16_t* samples, int byte_length, int64_t capture_pts) {}
