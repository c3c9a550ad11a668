// The disk recorder's entry points for the outputs: MPEG-TS chunks of the recorded
// stream and the cut of a recording file.
#pragma once

#include <cstdint>

// A TS chunk of an HTTP-TS output (only stream 0's are kept, while recording).
void record_ts_write(int stream, const uint8_t* data, int length);
// Queues a close marker: the next recorded data opens a new file.
void record_close_segment();
