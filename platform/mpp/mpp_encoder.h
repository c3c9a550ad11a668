// The encoding engine behind an encoder channel: libavcodec's libx264, libx265 or
// mjpeg encoder set up from the channel's attributes, turning each picture into
// one frame of units with 4-byte start codes.
#pragma once

#include "platform/mpp/hi_comm.h"
#include "platform/mpp/mpp_picture.h"

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// How the engine holds the rate: to a bitrate, to a bitrate ceiling, or to a fixed
// quality (QP or JPEG quality factor) without a bitrate.
enum class encoder_rate { constant_bitrate, variable_bitrate, fixed_quality };

struct encoder_setup {
    int payload = PT_H264;
    int width = 0;
    int height = 0;
    int frame_rate = 30;        // pictures per second given to the encoder
    int timing_rate = 0;        // H.264 VUI timing frame rate (time scale 2 x rate); 0: none
    int gop = 30;
    int profile = 2;            // 0 baseline, 1 main, 2 high
    encoder_rate rc = encoder_rate::constant_bitrate;
    int bitrate_kbps = 0;
    int i_qp = 30, p_qp = 30;
    int min_qp = 0, max_qp = 51;
    int qfactor = 90, min_qfactor = 1, max_qfactor = 99;
    int sar_width = 0, sar_height = 0; // 0: no aspect-ratio information
    bool full_range = false;
    int slice_max_bytes = 0;    // 0: one slice per picture
};

struct encoded_frame {
    std::vector<uint8_t> bytes;
    struct unit {
        uint32_t offset;
        uint32_t length;
        int type;
    };
    std::vector<unit> units;
    uint64_t pts = 0;
    bool key = false;
};

class frame_encoder {
public:
    frame_encoder() = default;
    ~frame_encoder();
    frame_encoder(const frame_encoder&) = delete;
    frame_encoder& operator=(const frame_encoder&) = delete;

    bool open(const encoder_setup& setup);
    void close();
    bool is_open() const { return ctx_ != nullptr; }
    // Encodes one picture (scaled to the set size when it differs); appends the
    // frames the encoder gives back.
    bool encode(const picture_ptr& pic, uint64_t pts, std::vector<encoded_frame>& out);

private:
    void drain(std::vector<encoded_frame>& out);
    static picture_ptr full_range_copy(const mpp_picture& p);

    encoder_setup setup_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    picture_scaler scaler_;
    int64_t count_ = 0;
    std::vector<uint64_t> pending_pts_;
};

// Splits an Annex B byte stream (3- or 4-byte start codes) into units and packs
// each behind a 4-byte start code.
void pack_units(const uint8_t* data, size_t size, int payload, encoded_frame& out);
