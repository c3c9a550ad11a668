// ITU-T G.711 A-law and mu-law coding by table lookup, carried by both the program
// and the GB28181 library. g711_init builds the tables once, before audio flows.
#pragma once

#include <cstdint>

void g711_init();
// Fills a 16384-byte linear-to-law table, indexed by (sample + 32768) >> 2, from
// a law-to-linear function; `mask` is 0xD5 for A-law and 0xFF for mu-law.
void build_xlaw_table(uint8_t* table, int (*decode)(uint8_t), uint8_t mask);
int alaw2linear(uint8_t a);
int mulaw_to_linear(uint8_t u);
// Codes byte_length / 2 samples, one output byte each.
void pcm_to_alaw(const int16_t* samples, int byte_length, uint8_t* out);
void pcm_to_ulaw(const int16_t* samples, int byte_length, uint8_t* out);
// Decodes `count` A-law bytes to 16-bit samples.
void alaw_bytes_to_pcm(const uint8_t* bytes, int count, int16_t* out);
// Recodes `count` mu-law bytes as A-law, each to the A-law code nearest its value
// (`in` and `out` may be the same buffer).
void ulaw_bytes_to_alaw(const uint8_t* in, int count, uint8_t* out);
