// Maps a physical register range into the program (the platform's memmap
// helper, used for the LED GPIO data registers). On a PC the registers are
// stand-in memory: zeroed words, per page, that tests can read back.
#pragma once

#include <cstdint>

// A pointer to the mapped range, or nullptr when it cannot be mapped.
void* memmap(uint32_t phys_addr, uint32_t size);

// PC stand-in only: the 32-bit word last written at a mapped physical address
// (0 when never mapped).
uint32_t memmap_read32(uint32_t phys_addr);
// Makes the next memmap calls fail (tests of the failure path).
void memmap_fail_for_test(bool fail);
