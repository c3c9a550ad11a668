// vlc_muxer: an output muxer that writes MPEG-TS with the system's own TS
// multiplexer core instead of FFmpeg. Frames become blocks in one FIFO per
// elementary stream; every write runs one multiplexing step; the TS packets are
// gathered in a byte ring and leave in chunks of ts_once x 188 bytes through the
// HTTP-TS sink (on_ts_data). Carries H.264 or H.265 video with AAC, MPEG audio
// (MP2, MP3) or AC-3. No output of the unit creates one today.
#pragma once

#include "core/byte_ring.h"
#include "outputs/i_muxer.h"
#include "outputs/ts_multiplexer.h"

#include <memory>

class vlc_muxer : public i_muxer {
public:
    vlc_muxer();
    ~vlc_muxer() override;
    vlc_muxer(const vlc_muxer&) = delete;
    vlc_muxer& operator=(const vlc_muxer&) = delete;

    // -1 when a required field (audio rate, channels and bit rate, video size,
    // frame rate and bit rate) is 0, the audio codec cannot be carried, or the
    // core refuses the set-up.
    int open(const muxer_params& params) override;
    // 0; -1 when not open. A frame that cannot be stored is dropped.
    int write_video(const uint8_t* data, int length, int key, int64_t pts_us) override;
    // AAC frames lose their 7-byte ADTS header (the core writes its own).
    int write_audio(const uint8_t* data, int length, int64_t pts_us) override;
    int write_data(const uint8_t* data, int length) override;
    // Multiplexes what the PCR stream holds, then hands out the whole packets
    // left in the ring as one last, shorter chunk.
    int flush() override;

    // Blocks waiting in the video and audio FIFOs.
    size_t video_blocks() const;
    size_t audio_blocks() const;

    static constexpr size_t video_fifo_purge = 35;

private:
    static void on_packets(void* owner, block_t* chain);
    void queue(ts_input& input, const uint8_t* data, size_t length, int64_t pts_us, uint32_t flags);

    muxer_params params_;
    ts_input video_;
    ts_input audio_;
    ts_input* inputs_[2] = {&video_, &audio_};
    ts_multiplexer mux_;
    circular_buffer ring_;
    size_t chunk_bytes_ = 188;
    bool core_open_ = false;
    bool opened_ = false;
};

std::unique_ptr<i_muxer> make_vlc_muxer();
