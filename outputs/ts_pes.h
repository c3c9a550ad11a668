// The description of one elementary stream (es_format_t) and the packing of its
// frames into MPEG-2 PES packets (EStoPES), as the TS multiplexer core uses them.
#pragma once

#include "outputs/ts_block.h"

#include <cstdint>
#include <string>
#include <vector>

// Four-character codes are 32-bit values whose first character is the lowest byte.
constexpr uint32_t fourcc(const char (&c)[5])
{
    return uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 | uint32_t(uint8_t(c[2])) << 16 |
           uint32_t(uint8_t(c[3])) << 24;
}

enum es_category : int { VIDEO_ES = 1, AUDIO_ES = 2, SPU_ES = 3 };

struct es_format_t {
    int i_cat = 0;
    uint32_t i_codec = 0;
    int i_id = -1; // -1: the core allocates the PID
    std::string psz_language;
    std::vector<std::string> extra_languages;
    unsigned audio_rate = 0;
    unsigned audio_channels = 0;
    unsigned video_width = 0;
    unsigned video_height = 0;
    size_t i_extra = 0;
    const uint8_t* p_extra = nullptr; // not owned
};

constexpr size_t PES_PAYLOAD_SIZE_MAX = 65500;

// Packs one frame (its block, which it takes over) into a chain of PES packets of
// at most max_pes_size payload bytes (0: 65500; above 65500 only for video), only
// the first with time stamps; the chain is returned in *result (nullptr when
// memory ran out: the frame is dropped). stream_id is 0x00-0xFF, 0xBDxx for a
// private-stream-1 sub-stream or 0xFDxx for an extended stream id. header_size 0
// chooses the PES header length from the time stamps. Always 0.
int EStoPES(block_t** result, block_t* block, const es_format_t* format, int stream_id, int mpeg2,
            int data_alignment, int header_size, int max_pes_size);
