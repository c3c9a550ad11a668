#include "outputs/muxer_slot.h"

#include "core/media_words.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/secret_params.h"
#include "core/settings.h"
#include "outputs/output_links.h"
#include "codec/aac_config.h"
#include "outputs/disk_recorder.h"
#include "outputs/ffmpeg_muxer.h"
#include "outputs/output_carriers.h"
#include "outputs/ts_chunker.h"

namespace {

constexpr int open_retry_units = 20;

std::atomic<muxer_slot::muxer_factory> factory{nullptr};

std::unique_ptr<i_muxer> new_muxer()
{
    muxer_slot::muxer_factory f = factory.load();
    return f ? f() : make_ffmpeg_muxer();
}

} // namespace

void muxer_slot::set_muxer_factory(muxer_factory f) { factory.store(f); }

muxer_slot::~muxer_slot() { close(); }

void muxer_slot::set_params(const muxer_params& params)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    params_ = params;
}

std::string muxer_slot::url() const
{
    std::lock_guard<std::recursive_mutex> guard(const_cast<std::recursive_mutex&>(mutex_));
    return params_.url;
}

bool muxer_slot::locked_elsewhere()
{
    if (!mutex_.try_lock())
        return true;
    mutex_.unlock();
    return false;
}

bool muxer_slot::is_open()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return muxer_ != nullptr;
}

void muxer_slot::close()
{
    // The last bytes of a closing muxer go on once the lock is released.
    carrier_hold hold;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    muxer_.reset();
    open_retry_ = 0;
}

void muxer_slot::cut_hls(int64_t pts_us)
{
    const uint64_t ts = uint64_t(pts_us);
    const uint32_t split_s = g_system_config.hls_splitter_time;
    const stream_config& st = g_group_config[params_.id / 4 & 3].stream[params_.id % 4];
    const uint32_t gop = st.venc_gop.load();
    const uint64_t fps = params_.frame_rate > 0 ? uint64_t(params_.frame_rate) : 0;
    if (!muxer_) {
        // A new muxer's first picture starts its first segment; the target follows
        // the GOP and frame rate it runs with (a change of either restarts the group).
        segment_start_ = ts;
        last_key_ = ts;
        hls_target_s_ = hls_target_duration_s(split_s, gop, uint32_t(fps));
        return;
    }
    const uint64_t elapsed_us = ts > segment_start_ ? ts - segment_start_ : 0;
    // The time from one key picture to the next: as set, or as it came last when
    // that was longer (a loaded machine or a slower input stretches the GOP).
    uint64_t gop_us = fps > 0 ? uint64_t(gop) * 1000000 / fps : 0;
    if (ts > last_key_)
        gop_us = std::max(gop_us, ts - last_key_);
    last_key_ = ts;
    // The key frame that falls due at the split time is cut there even when its
    // capture time stamp came a little early (the 90th frame of a 3 s GOP at 30 fps
    // may read 2999.7 ms): half a frame interval of slack.
    const uint64_t half_frame_us = fps > 0 ? 500000 / fps : 0;
    // A segment is also cut at a key picture before the split time when the next
    // one is not expected before the target duration, less some slack for a key
    // picture that comes late.
    const uint64_t late_slack_us = 250000;
    const bool next_too_late =
        gop_us > 0 && elapsed_us > 0 && elapsed_us + gop_us + late_slack_us > uint64_t(hls_target_s_) * 1000000;
    if (elapsed_us + half_frame_us < uint64_t(split_s) * 1000000 && !next_too_late)
        return;
    muxer_->flush();
    // The segment's real duration, rounded to the nearest millisecond.
    ts_chunker_cut(params_.id, uint32_t((elapsed_us + 500) / 1000), hls_target_s_);
    segment_start_ = ts;
}

void muxer_slot::cut_recording(int64_t pts_us)
{
    auto& start = g_system_config.record_start_pts;
    uint64_t elapsed = start.load() == 0 ? 0 : (uint64_t(pts_us) - uint64_t(start.load())) / 1000;
    if (elapsed != 0 && elapsed < uint64_t(g_system_config.file_split_time) * 1000)
        return;
    if (muxer_) {
        // Every byte made before the cut reaches the recorder ahead of the close. At a
        // recording's first cut the start is still unknown, so the recorder drops
        // those bytes: they precede its first key frame and would only make a stray
        // file that does not play.
        muxer_->flush();
        record_close_segment();
    }
    start.store(pts_us);
}

int muxer_slot::lazy_open(const uint8_t* data, int length, int64_t pts_us)
{
    if (open_retry_ > 0) {
        --open_retry_;
        return -1;
    }
    params_.video_extradata.assign(data, data + length);
    if (params_.audio_codec == audio_codec_opus) {
        uint8_t header[1024];
        int header_length = int(sizeof header);
        int got = group_opus_header(params_.id / 4, header, &header_length);
        if (got > 0)
            params_.audio_extradata.assign(header, header + got);
    } else {
        params_.audio_extradata.resize(2);
        aac_audio_specific_config(params_.audio_codec, params_.sample_rate, params_.channels,
                                  params_.audio_extradata.data());
    }
    params_.continuity = &continuity_;
    params_.start_pts_us = pts_us;
    muxer_ = new_muxer();
    if (!muxer_ || muxer_->open(params_) != 0) {
        printf("muxer %d,type:%d,url:%s open failed.\n", params_.id, params_.output, loggable_url(params_.url).c_str());
        muxer_.reset();
        open_retry_ = open_retry_units;
        return -1;
    }
    // A player must be told that the segments of a new muxer start a new stream.
    if (params_.output == output_hls_ts)
        ts_chunker_mark_discontinuity(params_.id);
    return 0;
}

int muxer_slot::write_video(const coded_frame& frame)
{
    const uint8_t* data = frame.data;
    const int length = frame.length;
    const frame_kind kind = frame.kind;
    const int64_t pts_us = frame.pts;
    // What the muxer makes goes on once the lock is released (the hold ends last).
    carrier_hold hold;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!params_.enable)
        return -1;
    if (kind == frame_parameter_sets) {
        if (params_.output == output_hls_ts)
            cut_hls(pts_us);
        if (params_.output == int(g_system_config.file_record_type) && g_system_config.recording.load() &&
            params_.id == 0)
            cut_recording(pts_us);
        if (muxer_)
            return 0;
        return lazy_open(data, length, pts_us);
    }
    if (!muxer_) {
        if (kind == frame_picture)
            return lazy_open(data, length, pts_us);
        return -1;
    }
    // A whole access unit goes to the muxer as one packet (the RTP packetizer then
    // gives all its NAL units one time stamp and the marker bit to its last packet).
    int r = muxer_->write_video(data, length, kind, pts_us);
    if (r != 0) {
        printf("write_video id(%d), type(%d), failed with %d\n", params_.id, params_.output, r);
        muxer_.reset();
        return r;
    }
    return 0;
}

int muxer_slot::write_audio(const uint8_t* data, int length, int64_t pts_us)
{
    // What the muxer makes goes on once the lock is released (the hold ends last).
    carrier_hold hold;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!params_.enable || !muxer_)
        return 0;
    int r = muxer_->write_audio(data, length, pts_us);
    if (r != 0 && params_.audio_only)
        muxer_.reset();
    return r;
}

int muxer_slot::write_data(const uint8_t* data, int length)
{
    // What the muxer makes goes on once the lock is released (the hold ends last).
    carrier_hold hold;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!params_.enable)
        return 0;
    if (!muxer_) {
        muxer_ = new_muxer();
        if (!muxer_ || muxer_->open(params_) != 0) {
            printf("muxer %d,type:%d,url:%s open failed.\n", params_.id, params_.output, loggable_url(params_.url).c_str());
            muxer_.reset();
            return 0;
        }
    }
    return muxer_->write_data(data, length);
}
