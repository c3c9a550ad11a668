#include "outputs/recording_disk.h"

// Stand-in until the recording disk is built: no disk is found.
void disk_startup() {}
