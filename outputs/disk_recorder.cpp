#include "outputs/disk_recorder.h"

// The recorder comes with the recording disk's writer thread; until then the
// outputs' calls reach these empty steps.
void record_ts_write(int, const uint8_t*, int) {}
void record_close_segment() {}
