#include "media/audio_dispatch.h"

int SaveAudioStream(int channel) { return 0; }
int wrap_audio_frame(int channel, const uint8_t* data, int length, uint64_t pts) { return 0; }
int process_audio_frame(orla::shared_buffer& frame) { return 0; }

void emit_aac_frame(int group, const uint8_t* data, int length, int64_t pts) {}
void emit_mp2_frame(int group, const uint8_t* data, int length, int64_t pts) {}
void emit_mp3_frame(int group, const uint8_t* data, int length, int64_t pts) {}
void emit_ac3_frame(int group, const uint8_t* data, int length, int64_t pts) {}
void emit_opus_frame(int group, const uint8_t* data, int length, int64_t pts) {}
void emit_g711_frame(int group, const uint8_t* data, int length, int64_t pts, int sample_rate) {}
