// Helpers of the overlay tests: BMP files built byte by byte, a temporary folder
// that is the working directory for the test's time, and a quiet allocator switch.
#pragma once

#include "media/osd_bitmap.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A BMP file of the classic layout: 54-byte header, rows bottom row first, 24-bit
// rows padded to 4 bytes. pixel(x, y) gives 0xAARRGGBB of picture row y (top 0).
std::vector<uint8_t> make_bmp(int width, int height, int bits, const std::function<uint32_t(int, int)>& pixel);
// Header fields written over a built file (little-endian).
void poke32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);
void poke16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Pixel (x, y) of a bitmap as 0xAARRGGBB.
uint32_t pixel_at(const osd_bitmap& b, int x, int y);

// A fresh folder under /tmp, made the working directory; the old one and the
// folder's removal come back at the end of the scope.
class temp_workdir {
public:
    temp_workdir();
    ~temp_workdir();
    temp_workdir(const temp_workdir&) = delete;
    temp_workdir& operator=(const temp_workdir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string old_;
};

// Makes every growth of a byte block fail for the scope (the allocator is put back after).
class failing_allocations {
public:
    failing_allocations();
    ~failing_allocations();
    failing_allocations(const failing_allocations&) = delete;
    failing_allocations& operator=(const failing_allocations&) = delete;

private:
    void* (*old_)(size_t);
};
