/*
 * Computes an MD5 digest over input that may arrive in pieces: md5_init, then md5_update for each
 * piece, then md5_final. The context carries the bit count, the chaining words and the unfinished
 * block from call to call. Full blocks go through md5_transform, and md5_final feeds its padding
 * through md5_update like data. md5_hex runs the whole sequence for one string.
 */
#include "web/md5.h"

#include <cstdio>
#include <cstring>

namespace {

// n must stay within 1 to 31, as a shift by 32 is undefined; the amounts used here run from 4 to
// 23.
inline uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void step(uint32_t& a, uint32_t f, uint32_t b, uint32_t x, uint32_t t, int s)
{
    a = b + rotate_left(a + f + x + t, s);
}

const uint8_t k_padding[64] = {0x80};

} // namespace

void md5_init(md5_context& ctx)
{
    ctx.count[0] = ctx.count[1] = 0;
    ctx.state[0] = 0x67452301;
    ctx.state[1] = 0xefcdab89;
    ctx.state[2] = 0x98badcfe;
    ctx.state[3] = 0x10325476;
}

// length counts bytes and must be a multiple of 4. Shifting gives low byte first on a host of
// either byte order.
void md5_encode(uint8_t* out, const uint32_t* in, size_t length)
{
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        out[j] = uint8_t(in[i]);
        out[j + 1] = uint8_t(in[i] >> 8);
        out[j + 2] = uint8_t(in[i] >> 16);
        out[j + 3] = uint8_t(in[i] >> 24);
    }
}

void md5_decode(uint32_t* out, const uint8_t* in, size_t length)
{
    for (size_t i = 0, j = 0; j < length; ++i, j += 4)
        out[i] = uint32_t(in[j]) | (uint32_t(in[j + 1]) << 8) | (uint32_t(in[j + 2]) << 16) |
                 (uint32_t(in[j + 3]) << 24);
}

void md5_transform(uint32_t state[4], const uint8_t block[64])
{
    static const uint32_t t[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int s[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    uint32_t x[16];
    md5_decode(x, block, 64);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0: f = (b & c) | (~b & d); k = i; break;
        case 1: f = (d & b) | (~d & c); k = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
        }
        step(a, f, b, x[k], t[i], s[round][i % 4]);
        // Rotate the four words: the new a becomes b for the next step.
        uint32_t tmp = d;
        d = c;
        c = b;
        b = a;
        a = tmp;
    }
    // 64 steps are 16 full turns of the rotation, so each word is back in its own place and is
    // added to the state it came from.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_update(md5_context& ctx, const uint8_t* data, size_t length)
{
    size_t index = (ctx.count[0] >> 3) & 0x3f;
    // Both halves are joined so that a carry out of the low word reaches the high one.
    uint64_t bits = (uint64_t(ctx.count[1]) << 32 | ctx.count[0]) + (uint64_t(length) << 3);
    ctx.count[0] = uint32_t(bits);
    ctx.count[1] = uint32_t(bits >> 32);
    size_t part = 64 - index;
    size_t i = 0;
    // With 60 bytes waiting and 70 new ones, part is 4: those complete the block, the next 64 are
    // transformed straight from data, and the last 2 are kept in the block.
    if (length >= part) {
        std::memcpy(&ctx.block[index], data, part);
        md5_transform(ctx.state, ctx.block);
        for (i = part; i + 63 < length; i += 64)
            md5_transform(ctx.state, data + i);
        index = 0;
    }
    if (length > i)
        std::memcpy(&ctx.block[index], data + i, length - i);
}

void md5_final(md5_context& ctx, uint8_t digest[16])
{
    uint8_t bits[8];
    // The length is saved before padding, because md5_update counts the padding too.
    md5_encode(bits, ctx.count, 8);
    size_t index = (ctx.count[0] >> 3) & 0x3f;
    // Padding ends at byte 56 of a block, leaving 8 for the length: index 55 gives 1 byte, index
    // 56 gives 64, the whole of k_padding.
    size_t pad = index < 56 ? 56 - index : 120 - index;
    md5_update(ctx, k_padding, pad);
    md5_update(ctx, bits, 8);
    md5_encode(digest, ctx.state, 16);
}

std::string md5_hex(const std::string& text)
{
    md5_context ctx;
    md5_init(ctx);
    md5_update(ctx, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    uint8_t digest[16];
    md5_final(ctx, digest);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}
