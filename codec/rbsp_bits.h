// Bit access to the payload of H.264/H.265 units: removal and insertion of the
// emulation-prevention bytes, and a reader and writer of bits and Exp-Golomb codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Unit payload -> RBSP (drops each 03 of 00 00 03).
std::vector<uint8_t> rbsp_from_payload(const uint8_t* data, size_t size);
// RBSP -> unit payload (an 03 before each 00/01/02/03 that follows 00 00).
std::vector<uint8_t> payload_from_rbsp(const std::vector<uint8_t>& rbsp);

class bit_reader {
public:
    bit_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // n up to 32. Past the end reads give 0 and set the failed flag.
    uint32_t bits(int n);
    uint32_t ue();
    bool failed() const { return failed_; }
    size_t position() const { return pos_; }
    size_t size_bits() const { return size_ * 8; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool failed_ = false;
};

class bit_writer {
public:
    // The low n bits of value (n up to 32), first the highest.
    void bits(uint32_t value, int n);
    void ue(uint32_t value);
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int used_ = 8; // bits used in the last byte
};

// Overwrites n bits at bit position pos of a byte array with value.
void put_bits(uint8_t* data, size_t pos, int n, uint32_t value);
