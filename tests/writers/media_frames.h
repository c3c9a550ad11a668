// Encoded frames for the container writer tests and benchmark, made with libavcodec's
// encoders (libx264, libx265, aac, libmp3lame, mp2, ac3, libopus) from a moving test
// picture and a tone; plus capture of what a writer sends through its AVIOContext.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVIOContext;

struct encoded_frame {
    std::vector<uint8_t> data;
    int64_t pts_us = 0;
    bool key = false;
};

struct encoded_stream {
    AVCodecID codec_id = AV_CODEC_ID_NONE;
    std::vector<uint8_t> extradata;  // Annex B parameter sets, AudioSpecificConfig, OpusHead
    std::vector<encoded_frame> frames;
    int width = 0, height = 0, fps = 0;
    int sample_rate = 0, channels = 0, frame_size = 0;
};

// Video of `frames` pictures at 25 frames/s, a key frame every `gop`, Annex B with
// the parameter sets in every key frame and in the extradata.
encoded_stream encode_video(const char* encoder, int frames, int gop = 10, int width = 160,
                            int height = 96);
// Audio of about `seconds` of a 440 Hz tone, stereo.
encoded_stream encode_audio(const char* encoder, double seconds, int sample_rate = 48000);
// The raw AAC frames of a stream with a 7-byte ADTS header in front of each.
void add_adts_headers(encoded_stream& aac);

// A write-only AVIOContext whose write callback records every chunk it is handed.
struct capture_io {
    explicit capture_io(int buffer_size = 188 * 7);
    ~capture_io();
    capture_io(const capture_io&) = delete;
    capture_io& operator=(const capture_io&) = delete;

    AVIOContext* io = nullptr;
    std::vector<uint8_t> bytes;
    std::vector<int> chunks;  // size of every callback call
};

// Writes bytes to a new temporary file and returns its path.
std::string write_temp_file(const std::vector<uint8_t>& bytes, const char* suffix);
