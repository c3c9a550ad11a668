// The interface of one output muxer: opened once with its parameters, then fed
// the stream's video units, audio frames or raw data chunks; the destructor
// finishes the container and releases everything.
#pragma once

#include <cstdint>

#include "outputs/muxer_params.h"

class i_muxer {
public:
    virtual ~i_muxer() = default;

    // 0 when ready to write, -1 when it could not be set up.
    virtual int open(const muxer_params& params) = 0;
    // 0 when written (or dropped for an audio-only output), -1 when not open, else
    // the container's error. A non-zero key flag makes the packet a key frame.
    virtual int write_video(const uint8_t* data, int length, int key, int64_t pts_us) = 0;
    // As write_video; 0 without writing when the output carries no audio.
    virtual int write_audio(const uint8_t* data, int length, int64_t pts_us) = 0;
    // One chunk of the data stream (MPEG-TS over RTP).
    virtual int write_data(const uint8_t* data, int length) = 0;
    // Pushes out whatever the muxer holds; -1 when not open.
    virtual int flush() = 0;
};
