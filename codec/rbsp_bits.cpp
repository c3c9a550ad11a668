/*
 * Converts between unit payloads and RBSP, and reads, writes and overwrites bits, highest bit
 * first. Parsing runs on RBSP, so a caller unescapes first and escapes again after writing.
 */
#include "codec/rbsp_bits.h"

std::vector<uint8_t> rbsp_from_payload(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            // Counting restarts after a dropped 03, so in 00 00 03 03 the second 03 is kept as
            // data.
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        out.push_back(data[i]);
    }
    return out;
}

std::vector<uint8_t> payload_from_rbsp(const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> out;
    out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Four zeros become 00 00 03 00 00: the inserted 03 restarts the count, and the byte after
        // it counts as the first zero.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

uint32_t bit_reader::bits(int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t bit = 0;
        if (pos_ < size_ * 8)
            bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        else
            failed_ = true;
        ++pos_;
        v = (v << 1) | bit;
    }
    return v;
}

uint32_t bit_reader::ue()
{
    int zeros = 0;
    while (bits(1) == 0) {
        // More than 31 leading zeros would not fit 32 bits, so the code counts as damaged.
        if (failed_ || ++zeros > 31) {
            failed_ = true;
            return 0;
        }
    }
    // For 00101, two zeros give (4 - 1) + 1 = 4.
    return zeros ? ((1u << zeros) - 1) + bits(zeros) : 0;
}

void bit_writer::bits(uint32_t value, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        // used_ starts at 8, so the first bit appends a byte. New bytes are zero, so only 1 bits
        // need setting.
        if (used_ == 8) {
            bytes_.push_back(0);
            used_ = 0;
        }
        if ((value >> i) & 1)
            bytes_.back() |= uint8_t(0x80 >> used_);
        ++used_;
    }
}

void bit_writer::ue(uint32_t value)
{
    // 64 bits wide so that adding 1 cannot wrap. Value 4 gives v = 5 (101) and len = 2, written as
    // 00 and then 101.
    uint64_t v = uint64_t(value) + 1;
    int len = 0;
    while ((v >> len) > 1)
        ++len;
    bits(0, len);
    bits(uint32_t(v), len + 1);
}

void put_bits(uint8_t* data, size_t pos, int n, uint32_t value)
{
    for (int i = 0; i < n; ++i, ++pos) {
        // Position 76 is byte 9 with mask 0x08; the bits around the field stay as they are.
        uint8_t mask = uint8_t(0x80 >> (pos % 8));
        if ((value >> (n - 1 - i)) & 1)
            data[pos / 8] |= mask;
        else
            data[pos / 8] &= uint8_t(~mask);
    }
}
