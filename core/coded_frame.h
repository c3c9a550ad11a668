// One coded video frame as it travels from the stream pump to its receivers: what
// it holds, which codec made it, its bytes and its time stamp. The bytes belong to
// the sender and are valid only during the call that hands the frame on; a receiver
// that keeps them copies them.
#pragma once

#include <cstdint>

#include "core/media_words.h"

struct coded_frame {
    frame_kind kind = frame_other;
    payload_type type = payload_h264;
    const uint8_t* data = nullptr;
    int length = 0;
    int64_t pts = 0; // microseconds
};
