#include "outputs/recording_disk.h"

void disk_startup() {}
