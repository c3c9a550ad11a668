// BMP files of the overlay logos: uncompressed 24- and 32-bit bottom-up pictures
// with the classic 54-byte header, read into top-down ARGB8888 bitmaps. The logo
// upload uses the same header check.
#pragma once

#include "media/osd_bitmap.h"

#include <cstdint>
#include <string>
#include <vector>

// Files of this size or larger are not read.
constexpr uint32_t bmp_max_file_size = 0x500000;
constexpr uint32_t bmp_header_size = 54;

// The whole file, empty when it cannot be opened or read completely or is too large.
void bmp_read_file(const std::string& path, std::vector<uint8_t>& out);
// 1 when the header is accepted (outs written), else 0 with a message.
int bmp_check_header(const uint8_t* data, size_t length, int* width, int* height, int* bits);
// 1 when the file exists, is below the size limit and its header is accepted.
int bmp_load(int* width, int* height, int* bits, const std::string& path);
// Pixel readers: the picture's width and height into the outs (when both are
// given) and, when a buffer is given, its rows top-down into the buffer (4 bytes a
// pixel; 3 for the packed form). capacity is the buffer's size in bytes: the
// file's header is read again here and may promise more than the caller sized
// for, so nothing is written past it. Pixels missing from a truncated file are
// left as they were. 0, or -1 when the file cannot be opened or is shorter than
// its header.
int bmp_read_24(uint8_t* pixels, size_t capacity, int* width, int* height, const std::string& path);
int bmp_read_32(uint8_t* pixels, size_t capacity, int* width, int* height, const std::string& path);
int bmp_read_24_packed(uint8_t* pixels, size_t capacity, int* width, int* height, const std::string& path);
// A logo file into out; out stays 0 x 0 when no file is accepted. Relative paths
// are looked up in the working directory, then in the install folder; absolute
// paths only inside the install folder.
void osd_load_bmp(osd_bitmap& out, const std::string& path);
// The 54-byte header of an uncompressed bottom-up picture; 0, or -1 when the area
// is shorter than 54 bytes.
int bmp_build_header(int width, int height, uint8_t* area, uint32_t* length, int bits);
