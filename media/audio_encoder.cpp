#include "media/audio_encoder.h"

void open_audio_encoders() {}
void close_audio_encoders() {}
void open_group_audio_encoders(int group) {}
void close_group_audio_encoders(int group) {}
int get_opus_header(int group, uint8_t* buffer, int* length) { return -1; }
void apply_pcm_gain(int16_t* samples, int byte_length, int volume) {}
