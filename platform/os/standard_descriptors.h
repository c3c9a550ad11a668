// Start-up guard for descriptors 0-2: a program started with one of them closed
// would hand that number to the next device it opens (the watchdog, a serial
// port), and 0 then reads as "not open" in code that keeps descriptors in plain words.
#pragma once

// Opens /dev/null on each of 0, 1 and 2 that is closed.
void open_missing_standard_descriptors();
