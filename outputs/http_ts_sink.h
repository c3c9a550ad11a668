// The byte sink of an HTTP-TS output: the live streams take each run of whole TS
// packets as soon as the muxer has made it, while the TS fan-out (UDP datagrams,
// SRT, TS over RTP) and the TS recorder take the output's fixed chunks of whole
// packets, the last short one when the output flushes or closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class http_ts_sink {
public:
    // Where the bytes of one stream go.
    using bytes_fn = void (*)(int stream, const uint8_t* data, int length);

    // chunk_bytes: the fan-out's chunk, whole 188-byte packets. live takes the bytes
    // as they are made, chunk the fan-out's chunks.
    http_ts_sink(int stream, int chunk_bytes, bytes_fn live, bytes_fn chunk);
    http_ts_sink(const http_ts_sink&) = delete;
    http_ts_sink& operator=(const http_ts_sink&) = delete;

    // Bytes of the muxer: to the live streams now; to the fan-out in whole chunks.
    void write(const uint8_t* data, int length);
    // The bytes of an unfinished chunk go to the fan-out as a short chunk.
    void flush();

    // The write callback of an AVIOContext whose opaque is an http_ts_sink.
    static int avio_write(void* opaque, uint8_t* buffer, int length);

private:
    int stream_;
    size_t chunk_bytes_;
    bytes_fn live_;
    bytes_fn chunk_;
    std::vector<uint8_t> pending_;  // less than one chunk
};
