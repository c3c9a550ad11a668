#include "outputs/srt_muxer.h"

// Stand-in until the SRT output is built: nothing connects.
int srt_muxer::open(int, mode, const std::string&, int) { return -1; }
int srt_muxer::write(const uint8_t*, int) { return -1; }
void srt_muxer::close() {}
int srt_muxer::state() const { return -1; }
