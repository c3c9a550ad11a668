// Helpers of the container writer tests: feeding encoded streams through a writer
// the way the outputs do (microsecond times to strictly increasing stream ticks), and
// reading back the 188-byte packets of a transport stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_frames.h"
#include "outputs/container_writer.h"

struct mux_input {
    writer_stream stream;
    const encoded_stream* frames = nullptr;
};

struct mux_result {
    int open_result = 0;
    int write_errors = 0;
    std::vector<uint8_t> bytes;
    std::vector<int> chunks;
    std::vector<writer_stream> streams;  // as the writer set them up
};

// Opens a writer of the format with the inputs, options and metadata, writes every
// frame of every input in time order and closes it.
// What a writer may take over from an earlier one of the same byte stream.
struct mux_follow_on {
    ts_continuity* carry = nullptr;  // writer_setup::ts_carry
    int64_t start_us = 0;            // added to every frame's time
    bool segmented = false;          // writer_setup::segmented
};
mux_result mux(const std::string& format, const std::vector<mux_input>& inputs,
               const std::map<std::string, std::string>& options,
               const std::map<std::string, std::string>& metadata, int64_t max_delay_us,
               int io_buffer = 188 * 7, const mux_follow_on& follow_on = {});

writer_stream video_stream_of(const encoded_stream& e, int id);
writer_stream audio_stream_of(const encoded_stream& e, int id);

// One transport packet, split into its fields.
struct ts_packet {
    const uint8_t* raw;
    int pid;
    bool pusi;
    int cc;
    bool has_payload;
    bool has_af;
    int64_t pcr = -1;
    bool random_access = false;
    bool discontinuity = false;
    const uint8_t* payload = nullptr;
    int payload_size = 0;
};
std::vector<ts_packet> parse_ts(const std::vector<uint8_t>& bytes);
// The first section on a PID (from its payload_unit_start packet, after the pointer
// field), as many bytes as its section_length says (3 + length); TDT 8 bytes.
std::vector<uint8_t> first_section(const std::vector<ts_packet>& packets, int pid);
// CRC-32 of ISO/IEC 13818-1 Annex A, computed bit by bit.
uint32_t mpeg_crc32(const uint8_t* data, size_t size);
std::string hex(const std::vector<uint8_t>& bytes);
// The PES packets of a PID, each gathered from its TS packets' payloads.
std::vector<std::vector<uint8_t>> pes_of(const std::vector<ts_packet>& packets, int pid);

// Encoded streams shared by the tests of one program, made once: "h264", "hevc" (2 s,
// 25 frames/s, key frame every 10), "aac", "aac_adts", "mp3", "mp2", "ac3", "opus"
// (2 s, 48 kHz stereo).
const encoded_stream& test_stream(const std::string& name);
