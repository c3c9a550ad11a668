// Text helpers: splitting into lines, request parameter look-up, URL decoding
// and encoding, conversion to UTF-16 for the overlay renderer, and a file
// checksum.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Request parameters as the web server's parser produces them, in request order.
using request_params = std::vector<std::pair<std::string, std::string>>;

// Appends the lines of the first n bytes of text (without "\n" or a "\r" before it).
void split_lines(const char* text, size_t n, std::vector<std::string>& lines);

// 1 and the value of the first parameter of that name, else 0 (value unchanged).
int find_param(const request_params& params, const std::string& name, std::string& value);
int find_param_int(const request_params& params, const std::string& name, int& number);
int find_param_uint(const request_params& params, const std::string& name, unsigned& number);

// Decodes "+" and "%XX" in place; returns the new length.
size_t url_decode(std::string& text);
// Decodes "%XX" only ("+" stays), as in the parts of a URI such as its user
// information (RFC 3986 2.1).
std::string percent_decode(const std::string& text);
// "+" for a blank, 0-9 A-Z a-z - . _ unchanged, every other byte as %XX.
std::string url_encode(const std::string& text);

// Converts text in the given character set to UTF-16 code units; 0, or -1 when
// the conversion failed.
int to_utf16(const std::string& text, std::u16string& wide, const char* charset);

// CRC-16/ARC of the file's bytes written into text in decimal; 1, or 0 when the
// file cannot be opened.
int file_checksum(const std::string& path, std::string& text);
