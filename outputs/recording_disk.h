// The recording disk: found, mounted, measured and unmounted as disks come and go.
#pragma once

// Checks at start-up whether the recording disk is mounted.
void disk_startup();
