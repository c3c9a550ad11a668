#include "media/audio_capture.h"

int StartAi(int group, unsigned input_rate, unsigned encoder_rate, unsigned codec) { return 0; }
int StopAi(int group) { return 0; }
int StartAenc(int group, const system_config& sys) { return 0; }
int StopAenc(int group, const system_config& sys) { return 0; }
