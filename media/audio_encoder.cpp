#include "media/audio_encoder.h"

void open_audio_encoders() {}
void close_audio_encoders() {}
