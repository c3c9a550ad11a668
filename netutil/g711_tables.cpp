/*
 * Computes the decoders by formula and fills the tables from them, so that coding a sample is a
 * single lookup. The conversion functions read those shared tables, which hold zeros until
 * g711_init has run.
 */
#include "netutil/g711_tables.h"

namespace {
uint8_t linear_to_alaw[16384];
uint8_t linear_to_ulaw[16384];
int16_t alaw_to_linear[256];
uint8_t ulaw_to_alaw[256];

// Drops the two lowest bits: -32768 maps to 0, 0 to 8192 and 32767 to 16383.
inline int table_index(int16_t sample) { return (int(sample) + 32768) >> 2; }
} // namespace

int alaw2linear(uint8_t a)
{
    const int x = a ^ 0x55;
    const int seg = (x >> 4) & 7;
    const int m = x & 0x0F;
    const int value = seg == 0 ? 16 * m + 8 : (2 * m + 33) << (seg + 2);
    return (a & 0x80) ? value : -value;
}

int mulaw_to_linear(uint8_t u)
{
    const int x = uint8_t(~u);
    const int seg = (x >> 4) & 7;
    const int m = x & 0x0F;
    const int t = (8 * m + 132) << seg;
    return (u & 0x80) ? t - 132 : 132 - t;
}

// Walks the positive codes upwards and gives each one the inputs below the midpoint to the next
// code, mirroring them for negative samples with the sign bit flipped.
void build_xlaw_table(uint8_t* table, int (*decode)(uint8_t), uint8_t mask)
{
    int j = 0;
    for (int i = 0; i < 128; ++i) {
        int v = 8192;
        // Half the sum is the midpoint and a table step is four sample units, hence the shift by
        // 3. A-law codes 0 and 1 decode to 8 and 24, so v = 36 >> 3 = 4 and steps 0 to 3 get code
        // 0.
        if (i < 127)
            v = (decode(uint8_t(i ^ mask)) + decode(uint8_t((i + 1) ^ mask)) + 4) >> 3;
        for (; j < v; ++j) {
            table[8192 + j] = uint8_t(i ^ mask);
            if (j > 0)
                table[8192 - j] = uint8_t(i ^ (mask ^ 0x80));
        }
    }
    // The mirrored side reaches down only to index 1.
    table[0] = table[1];
}

void g711_init()
{
    build_xlaw_table(linear_to_alaw, alaw2linear, 0xD5);
    build_xlaw_table(linear_to_ulaw, mulaw_to_linear, 0xFF);
    for (int i = 0; i < 256; ++i)
        alaw_to_linear[i] = int16_t(alaw2linear(uint8_t(i)));
    for (int i = 0; i < 256; ++i) {
        const int16_t sample = int16_t(mulaw_to_linear(uint8_t(i)));
        // Needs linear_to_alaw, so it must follow the table builds; 2 is the byte length of one
        // sample.
        pcm_to_alaw(&sample, 2, &ulaw_to_alaw[i]);
    }
}

void pcm_to_alaw(const int16_t* samples, int byte_length, uint8_t* out)
{
    for (int i = 0; i < byte_length / 2; ++i)
        out[i] = linear_to_alaw[table_index(samples[i])];
}

void pcm_to_ulaw(const int16_t* samples, int byte_length, uint8_t* out)
{
    for (int i = 0; i < byte_length / 2; ++i)
        out[i] = linear_to_ulaw[table_index(samples[i])];
}

void alaw_bytes_to_pcm(const uint8_t* bytes, int count, int16_t* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = alaw_to_linear[bytes[i]];
}

void ulaw_bytes_to_alaw(const uint8_t* in, int count, uint8_t* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = ulaw_to_alaw[in[i]];
}
