// An SRT output of a stream, as listener or caller, sending the stream's MPEG-TS
// chunks in 1316-byte messages.
#pragma once

#include <cstdint>
#include <string>

class srt_muxer {
public:
    enum mode { listener = 0, caller = 1 };
    // 0 when the socket is set up; -1 otherwise.
    int open(int stream, mode m, const std::string& url, int port);
    // 0 when sent; non-zero when not (also before any open).
    int write(const uint8_t* data, int length);
    void close();
    // 0 while connected, else -1.
    int state() const;
};
