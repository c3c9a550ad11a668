// The software audio encoders of the four input groups, opened and closed with
// every turn of the pipeline loop.
#pragma once

#include <cstdint>

void open_audio_encoders();
void close_audio_encoders();
void open_group_audio_encoders(int group);
void close_group_audio_encoders(int group);
// Gives the Opus header of the group's primary encoder; -1 when there is none or
// the buffer is too short.
int get_opus_header(int group, uint8_t* buffer, int* length);
// Scales one PCM block in place by the group's digital volume.
void apply_pcm_gain(int16_t* samples, int byte_length, int volume);
