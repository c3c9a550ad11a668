#include "outputs/disk_recorder.h"

// Stand-in until the disk recorder is built: records nothing.
void record_ts_write(int, const uint8_t*, int) {}
void record_close_segment() {}
