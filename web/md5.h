// MD5 message digest (RFC 1321), used by the HTTP Digest authentication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct md5_context {
    uint32_t count[2];   // bits fed so far, low word first
    uint32_t state[4];   // chaining words
    uint8_t block[64];   // bytes of the block being filled
};

void md5_init(md5_context& ctx);
void md5_update(md5_context& ctx, const uint8_t* data, size_t length);
void md5_final(md5_context& ctx, uint8_t digest[16]);
void md5_transform(uint32_t state[4], const uint8_t block[64]);
void md5_encode(uint8_t* out, const uint32_t* in, size_t length);
void md5_decode(uint32_t* out, const uint8_t* in, size_t length);

// 32 lowercase hexadecimal digits of the MD5 of the text.
std::string md5_hex(const std::string& text);
