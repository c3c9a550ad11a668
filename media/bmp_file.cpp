#include "media/bmp_file.h"

#include "core/settings_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

int32_t le32(const uint8_t* p) { return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24); }
int le16(const uint8_t* p) { return p[0] | p[1] << 8; }

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Bytes of one file row: 3 bytes a pixel padded to a multiple of 4, or 4 bytes a pixel.
int64_t file_row_bytes(int64_t width, int bits)
{
    return bits == 24 ? width * 3 + (3 - (3 * width + 3) % 4) : width * 4;
}

// The header fields the readers use, without the checks of bmp_check_header.
struct bmp_header {
    int width = 0;
    int height = 0;
    int bits = 0;
};

bmp_header parse_header(const uint8_t* data)
{
    bmp_header h;
    h.width = le32(data + 18);
    h.height = le32(data + 22);
    h.bits = le16(data + 28);
    return h;
}

// Copies the rows that the data holds (bottom row first in the file) into a
// top-down picture of pixel_size-byte pixels; never past capacity bytes of dst.
// A 24-bit source pixel gets alpha 255 in a 4-byte picture.
void decode_rows(const uint8_t* data, size_t length, const bmp_header& h, int file_bits, uint8_t* dst,
                 size_t capacity, int pixel_size)
{
    if (h.width <= 0 || h.height <= 0 || length <= bmp_header_size)
        return;
    // Every size in 64 bits: a width below 2^31 keeps a row below 2^34 bytes.
    const int64_t src_row = file_row_bytes(h.width, file_bits);
    const int64_t dst_row = int64_t(h.width) * pixel_size;
    if (dst_row > int64_t(capacity))
        return;
    const int src_pixel = file_bits / 8;
    const uint8_t* pixels = data + bmp_header_size;
    const int64_t available = int64_t(length) - bmp_header_size;
    // Only the rows that start inside the data are visited.
    const int64_t rows = std::min<int64_t>(h.height, (available + src_row - 1) / src_row);
    const int64_t fitting_rows = int64_t(capacity) / dst_row;
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t target = h.height - 1 - r;
        if (target >= fitting_rows)
            continue; // a row that does not fit the caller's buffer
        const int64_t src_at = r * src_row;
        const int64_t whole = (available - src_at) / src_pixel; // pixels of this row in the data
        const int64_t count = std::min<int64_t>(whole, h.width);
        const uint8_t* s = pixels + src_at;
        uint8_t* d = dst + target * dst_row;
        for (int64_t c = 0; c < count; ++c, s += src_pixel, d += pixel_size) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            if (pixel_size == 4)
                d[3] = src_pixel == 4 ? s[3] : 255;
        }
    }
}

int read_pixels(uint8_t* pixels, size_t capacity, int* width, int* height, const std::string& path, int file_bits,
                int pixel_size)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    uint8_t header[bmp_header_size];
    const bool whole_header = fread(header, 1, sizeof header, f) == sizeof header;
    fclose(f);
    if (!whole_header)
        return -1;
    const bmp_header h = parse_header(header);
    if (width && height) {
        *width = h.width;
        *height = h.height;
    }
    if (!pixels)
        return 0;
    // The rows come from one whole read, so a file that changes now cannot make
    // the copy run past what was read.
    std::vector<uint8_t> data;
    bmp_read_file(path, data);
    if (data.size() >= bmp_header_size)
        decode_rows(data.data(), data.size(), parse_header(data.data()), file_bits, pixels, capacity, pixel_size);
    return 0;
}

bool has_parent_step(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The places a logo path may name, in the order they are tried: a relative path
// in the working directory, then in the install folder; an absolute path only
// inside the install folder. Nothing for a path that steps out with "..".
std::vector<std::string> logo_candidates(const std::string& path)
{
    const std::string base = base_dir();
    if (path.empty() || has_parent_step(path))
        return {};
    if (path[0] == '/')
        return path.compare(0, base.size(), base) == 0 ? std::vector<std::string>{path} : std::vector<std::string>{};
    return {path, base + path};
}

} // namespace

void bmp_read_file(const std::string& path, std::vector<uint8_t>& out)
{
    out.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size > 0 && size < long(bmp_max_file_size) && fseek(f, 0, SEEK_SET) == 0) {
        out.resize(size_t(size));
        if (fread(out.data(), 1, out.size(), f) != out.size())
            out.clear();
    }
    fclose(f);
}

int bmp_check_header(const uint8_t* data, size_t length, int* width, int* height, int* bits)
{
    if (!data || length < bmp_header_size || data[0] != 'B' || data[1] != 'M') {
        puts("not bitmap file");
        return 0;
    }
    const bmp_header h = parse_header(data);
    if (h.bits != 24 && h.bits != 32) {
        printf("bitmap format(%d) not supported!\n", h.bits);
        return 0;
    }
    if (le32(data + 30) != 0) {
        puts("not support compressed bitmap file!");
        return 0;
    }
    if (h.height < 0) {
        puts("bmpInfo.bmiHeader.biHeight < 0");
        return 0;
    }
    if (width)
        *width = h.width;
    if (height)
        *height = h.height;
    if (bits)
        *bits = h.bits;
    printf("bitmap %d x %d\n", h.width, h.height);
    return 1;
}

namespace {

// bmp_load on bytes already read: the messages of the load check.
int check_loaded(const std::vector<uint8_t>& data, const std::string& path, int* width, int* height, int* bits)
{
    if (data.empty()) {
        printf("check_bmp fopen %s error\n", path.c_str());
        return 0;
    }
    printf("bmp fopen %s ok\n", path.c_str());
    return bmp_check_header(data.data(), data.size(), width, height, bits);
}

} // namespace

int bmp_load(int* width, int* height, int* bits, const std::string& path)
{
    std::vector<uint8_t> data;
    bmp_read_file(path, data);
    return check_loaded(data, path, width, height, bits);
}

int bmp_read_24(uint8_t* pixels, size_t capacity, int* width, int* height, const std::string& path)
{
    return read_pixels(pixels, capacity, width, height, path, 24, 4);
}

int bmp_read_32(uint8_t* pixels, size_t capacity, int* width, int* height, const std::string& path)
{
    return read_pixels(pixels, capacity, width, height, path, 32, 4);
}

int bmp_read_24_packed(uint8_t* pixels, size_t capacity, int* width, int* height, const std::string& path)
{
    return read_pixels(pixels, capacity, width, height, path, 24, 3);
}

void osd_load_bmp(osd_bitmap& out, const std::string& path)
{
    out.width = out.height = 0;
    const std::vector<std::string> candidates = logo_candidates(path);
    if (candidates.empty()) {
        printf("bmp %s: not a file of the working or install folder\n", path.c_str());
        return;
    }
    // The file is read once: the pixels come from the same bytes the check passed.
    std::vector<uint8_t> data;
    const std::string* found = nullptr;
    int width = 0, height = 0, bits = 0;
    for (const std::string& candidate : candidates) {
        bmp_read_file(candidate, data);
        if (check_loaded(data, candidate, &width, &height, &bits)) {
            found = &candidate;
            break;
        }
    }
    if (!found)
        return;
    if (width <= 0 || height <= 0) {
        printf("bmp %s:%d x %d\n", found->c_str(), 0, 0);
        return;
    }
    // Rows that no file below the size limit can hold: the header lies.
    // (a division: row bytes times height can pass 2^63 for a forged header)
    if (height > (int64_t(bmp_max_file_size) - 1) / file_row_bytes(width, bits)) {
        printf("bitmap %d x %d too large\n", width, height);
        return;
    }
    const int64_t bytes = osd_bitmap_bytes(width, height);
    if (bytes < 0 || !out.pixels->reserve(uint32_t(bytes)))
        return; // out stays 0 x 0
    memset(out.pixels->data, 0, size_t(bytes));
    decode_rows(data.data(), data.size(), parse_header(data.data()), bits, out.pixels->data, size_t(bytes), 4);
    out.width = width;
    out.height = height;
    printf("bmp %s:%d x %d\n", found->c_str(), width, height);
}

int bmp_build_header(int width, int height, uint8_t* area, uint32_t* length, int bits)
{
    if (!area || !length || *length < bmp_header_size)
        return -1;
    memset(area, 0, bmp_header_size);
    area[0] = 'B';
    area[1] = 'M';
    put32(area + 2, uint32_t(uint64_t(uint32_t(width)) * uint32_t(height) * uint32_t(bits / 8) + bmp_header_size));
    put32(area + 10, bmp_header_size);
    put32(area + 14, 40);
    put32(area + 18, uint32_t(width));
    put32(area + 22, uint32_t(height));
    area[26] = 1;
    area[28] = uint8_t(bits);
    *length = bmp_header_size;
    return 0;
}
