#include "web/private_stream.h"

void private_push_video(int, int, const uint8_t*, int, int, int64_t) {}
void private_push_audio(int, const uint8_t*, int, int64_t, int, int) {}
