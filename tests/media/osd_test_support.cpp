/*
 * Builds BMP files in memory, stores them, reads single pixels back from overlay bitmaps, and
 * swaps the working directory or the block allocator for one scope. make_bmp fills its header
 * through the same poke calls that a test can use to alter a field before write_bytes stores the
 * file. Both scope classes save the old state when constructed and restore it when destroyed.
 */
#include "osd_test_support.h"

#include "core/block_alloc.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

void poke32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

void poke16(std::vector<uint8_t>& bytes, size_t at, uint16_t value)
{
    bytes[at] = uint8_t(value);
    bytes[at + 1] = uint8_t(value >> 8);
}

std::vector<uint8_t> make_bmp(int width, int height, int bits, const std::function<uint32_t(int, int)>& pixel)
{
    // A 24-bit row of 125 pixels takes 375 bytes and is padded to 376; the padding keeps the
    // vector's zeros.
    const int row = bits == 24 ? (width * 3 + 3) / 4 * 4 : width * 4;
    std::vector<uint8_t> bytes(54 + size_t(row) * height, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    poke32(bytes, 2, uint32_t(bytes.size()));
    poke32(bytes, 10, 54);
    poke32(bytes, 14, 40);
    poke32(bytes, 18, uint32_t(width));
    poke32(bytes, 22, uint32_t(height));
    poke16(bytes, 26, 1);
    poke16(bytes, 28, uint16_t(bits));
    for (int r = 0; r < height; ++r) {
        uint8_t* out = bytes.data() + 54 + size_t(r) * row; // file row r is picture row height - 1 - r
        for (int x = 0; x < width; ++x) {
            const uint32_t p = pixel(x, height - 1 - r);
            for (int k = 0; k < bits / 8; ++k)
                *out++ = uint8_t(p >> (8 * k));
        }
    }
    return bytes;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out.good();
}

uint32_t pixel_at(const osd_bitmap& b, int x, int y)
{
    uint32_t p;
    // Coordinates are not checked, so the caller must stay inside the bitmap.
    memcpy(&p, b.pixels->data + (size_t(y) * b.width + x) * 4, 4);
    return p;
}

temp_workdir::temp_workdir()
{
    char here[4096];
    if (getcwd(here, sizeof here))
        old_ = here;
    char name[] = "/tmp/osd_test.XXXXXX";
    // If no folder could be made, path_ stays empty and the destructor removes nothing.
    if (mkdtemp(name)) {
        path_ = name;
        if (chdir(name) != 0)
            perror("chdir");
    }
}

temp_workdir::~temp_workdir()
{
    // Leaves the folder before it is deleted.
    if (!old_.empty() && chdir(old_.c_str()) != 0)
        perror("chdir");
    if (!path_.empty()) {
        const std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0)
            perror("rm");
    }
}

namespace {
void* no_memory(size_t) { return nullptr; }
} // namespace

failing_allocations::failing_allocations() : old_(set_block_alloc(no_memory)) {}
failing_allocations::~failing_allocations() { set_block_alloc(old_); }
