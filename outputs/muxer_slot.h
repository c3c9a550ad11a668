// One output of one stream: owns its muxer, opens it lazily at the first
// parameter-set unit (or JPEG picture), retries a failed open after 20 such units,
// drops it after a failed write, and cuts HLS segments and recording files at
// parameter-set units. Every operation holds the slot's own recursive mutex; the
// bytes that its muxer makes meanwhile are handed on after the mutex is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/coded_frame.h"
#include "outputs/i_muxer.h"
#include "outputs/muxer_params.h"
#include "outputs/output_continuity.h"

class muxer_slot {
public:
    muxer_slot() = default;
    ~muxer_slot();
    muxer_slot(const muxer_slot&) = delete;
    muxer_slot& operator=(const muxer_slot&) = delete;

    // Copies the parameters; neither opens nor closes the muxer.
    void set_params(const muxer_params& params);
    // 0 written or taken as opening unit; -1 disabled, not open, waiting or failed
    // to open; else the muxer's error (the muxer has then been dropped).
    int write_video(const coded_frame& frame);
    // 0 when disabled, closed or written; else the muxer's error.
    int write_audio(const uint8_t* data, int length, int64_t pts_us);
    // A raw chunk (MPEG-TS over RTP); opens the muxer at once when it is closed.
    int write_data(const uint8_t* data, int length);
    // Drops the muxer and the retry countdown.
    void close();

    int audio_codec() const { return params_.audio_codec; }
    int audio_only() const { return params_.audio_only; }
    std::string url() const;

    // Whether a muxer is open (for tests and the status of an output).
    bool is_open();
    // Whether a thread other than the caller holds the slot's mutex now (tests check
    // with it that nothing is handed on under the mutex).
    bool locked_elsewhere();

    // Makes the slot's muxers; tests put in their own. Null restores the FFmpeg one.
    using muxer_factory = std::unique_ptr<i_muxer> (*)();
    static void set_muxer_factory(muxer_factory factory);

private:
    int lazy_open(const uint8_t* data, int length, int64_t pts_us);
    void cut_hls(int64_t pts_us);
    void cut_recording(int64_t pts_us);

    std::unique_ptr<i_muxer> muxer_;
    std::recursive_mutex mutex_;
    int open_retry_ = 0;
    muxer_params params_;
    // HLS: where the segment being made started and where the last key picture came
    // (pts, µs), and the target duration in seconds that every segment of the
    // current muxer keeps within, chosen at its first picture.
    uint64_t segment_start_ = 0;
    uint64_t last_key_ = 0;
    uint32_t hls_target_s_ = 0;
    // Carried from each muxer to the next, for the viewers who stay connected.
    output_continuity continuity_;
};

