// The software audio encoders of the four input groups: each converts a group's
// paired PCM to the encoder rate, cuts it into codec frames, encodes them (AAC on
// its worker thread, the others here) and hands each frame to its emitter.
#pragma once

#include "core/media_words.h"

#include "core/byte_ring.h"
#include "media/aac_worker.h"
#include "media/rate_converter.h"
#include "media/timestamp_tracker.h"

#include <cstdint>
#include <vector>

namespace orla { class shared_buffer; }
struct AVCodecContext;
struct SwrContext;
struct mp3_library_encoder;

// Samples per channel in one frame of the codec (codes outside the table are
// encoded as AAC-LC, which their AAC configuration check turns them into).
uint32_t codec_frame_samples(uint32_t codec);
// MP3 and MP2 bit rates rounded up to the next MPEG-1 Layer III bit rate.
uint32_t round_mpeg_bit_rate(uint32_t bit_rate);

class audio_encoder {
public:
    audio_encoder();
    ~audio_encoder();
    audio_encoder(const audio_encoder&) = delete;
    audio_encoder& operator=(const audio_encoder&) = delete;

    void open(int group, uint32_t capture_rate, uint32_t encoder_rate, uint32_t bit_rate, uint32_t codec);
    void close();
    int write(const orla::shared_buffer& left, const orla::shared_buffer& right);
    void encode(const int16_t* left, const int16_t* right, int byte_count, int64_t pts);
    int ac3enc_open(uint32_t bit_rate, uint32_t sample_rate);
    int opusenc_open(uint32_t bit_rate, uint32_t sample_rate);
    // The Opus header (codec extradata); -1 unless open as Opus with room enough.
    int opus_header(uint8_t* buffer, int* length) const;

private:
    void open_mp3(uint32_t bit_rate);
    void open_mp2(uint32_t bit_rate);
    void encode_mp3(const int16_t* left, const int16_t* right, int64_t pts);
    void encode_mp2(const int16_t* left, const int16_t* right, uint32_t samples, int64_t pts);
    void encode_ac3(const int16_t* left, const int16_t* right, uint32_t samples, int64_t pts);
    void encode_opus(const int16_t* left, const int16_t* right, uint32_t samples, int64_t pts);

    circular_buffer left_ring_;
    circular_buffer right_ring_;
    rate_converter left_converter_;
    rate_converter right_converter_;
    uint32_t rate_ = 48000;
    uint32_t codec_ = 0;
    audio_enc_thread<aacenc> aac_;
    mp3_library_encoder* mp3_ = nullptr;
    AVCodecContext* mp2_ = nullptr;
    int mp2_frame_length_ = 0;
    AVCodecContext* ac3_ = nullptr;
    int ac3_frame_length_ = 0;
    SwrContext* ac3_converter_ = nullptr;
    std::vector<uint8_t> ac3_left_;
    std::vector<uint8_t> ac3_right_;
    AVCodecContext* opus_ = nullptr;
    int opus_frame_size_ = 0;
    std::vector<int16_t> opus_samples_;
    std::vector<int16_t> opus_spare_;
    timestamp_tracker tracker_;
    int group_ = 0;
    // Rate-converted blocks, 16384 samples per side.
    std::vector<int16_t> converted_left_;
    std::vector<int16_t> converted_right_;
};

void open_audio_encoders();
void close_audio_encoders();
void open_group_audio_encoders(int group);
void close_group_audio_encoders(int group);
void open_group_encoder_pair(int group);
// Writes a pair of PCM blocks of one time stamp to the group's encoders.
int push_audio_pair(int group, const orla::shared_buffer& left, const orla::shared_buffer& right);
// Gives the Opus header of the group's primary encoder; -1 when there is none or
// the buffer is too short.
int get_opus_header(int group, uint8_t* buffer, int* length);
// Scales one PCM block in place by the group's digital volume.
void apply_pcm_gain(int16_t* samples, int byte_length, int volume);
// Closes of an open MP3 encoder since start (more than 2000 reboot the unit).
unsigned mp3_close_count();
