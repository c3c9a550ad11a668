// What the MPEG-TS writer does to a frame before it becomes PES payload: an access
// unit delimiter (and, on a key frame that lacks them, the parameter sets) in front of
// H.264 and H.265 access units, an ADTS header on raw AAC, the Opus control header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The ADTS header fields of an AAC stream.
struct adts_config {
    int profile = 0;  // audio object type - 1
    int rate_index = 0;
    int channels = 0;
};

// Reads an AudioSpecificConfig; false (with the object type found) when ADTS cannot
// describe the stream. Explicitly signalled SBR/PS configs give their AAC core.
bool parse_adts_config(const std::vector<uint8_t>& asc, adts_config& out, int& object_type);

// The prepare calls return 0 or a negative FFmpeg error (the packet is then not
// muxed). The video one leaves the frame where it is and sets prefix to what goes
// in front of it (an access unit delimiter and, for a key frame without them, the
// extradata's parameter sets; empty when the frame has its delimiter); the audio
// ones either leave data/size alone or point them at rebuilt.
int prepare_ts_video(bool hevc, bool first_frame, bool key, const std::vector<uint8_t>& extradata,
                     const uint8_t* data, size_t size, std::vector<uint8_t>& prefix);
// adts null: no AudioSpecificConfig, raw frames pass as they are (with a warning).
int prepare_ts_aac(const adts_config* adts, const uint8_t*& data, size_t& size,
                   std::vector<uint8_t>& rebuilt);
// samples: the packet's 48 kHz samples (0 when invalid); pending_trim_start shrinks by
// the trim the packet carries.
int prepare_ts_opus(int& pending_trim_start, const uint8_t*& data, size_t& size, int& samples,
                    std::vector<uint8_t>& rebuilt);
