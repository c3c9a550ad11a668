// The output muxer behind every output slot. MPEG-TS and FLV go through the
// project's own container writers; RTP (video, audio, MPEG-TS over RTP) and RTSP
// push through FFmpeg's muxers. Bytes reach the output's sink through a custom
// write-only AVIOContext, or FFmpeg's own network I/O for the push kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "outputs/i_muxer.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;
class container_writer;
class http_ts_sink;
struct writer_stream;

class ffmpeg_muxer : public i_muxer {
public:
    ffmpeg_muxer();
    ~ffmpeg_muxer() override;
    ffmpeg_muxer(const ffmpeg_muxer&) = delete;
    ffmpeg_muxer& operator=(const ffmpeg_muxer&) = delete;

    int open(const muxer_params& params) override;
    int write_video(const uint8_t* data, int length, int key, int64_t pts_us) override;
    int write_audio(const uint8_t* data, int length, int64_t pts_us) override;
    int write_data(const uint8_t* data, int length) override;
    int flush() override;

private:
    bool is_open() const { return writer_ || format_context_; }
    int open_io();
    int open_streams();
    int open_writer(const std::vector<writer_stream>& streams);
    int open_context(const std::vector<writer_stream>& streams);
    int write_packet(int index, const uint8_t* data, int length, int64_t pts, bool key);
    int64_t relative_time(int64_t pts_us);
    // The time base of stream index as the container set it at open.
    struct rational {
        int num, den;
    };
    rational time_base(int index) const;
    void release();

    // FFmpeg context of the RTP and RTSP kinds; the own writer of the others.
    AVFormatContext* format_context_ = nullptr;
    bool header_written_ = false;
    std::unique_ptr<container_writer> writer_;
    AVIOContext* io_ = nullptr;
    std::unique_ptr<http_ts_sink> ts_sink_;  // HTTP-TS: the byte output's sink
    AVPacket* packet_ = nullptr;
    int video_index_ = -1, audio_index_ = -1, data_index_ = -1;
    AVCodecID audio_codec_id_ = AV_CODEC_ID_AAC;
    muxer_params params_;
    int64_t last_video_pts_ = 0, last_audio_pts_ = 0, last_data_pts_ = 0;
    int64_t first_time_ = 0;
    bool continuing_ = false;  // the first unit has been timed on params_.continuity
};

// A new, not yet opened muxer; the first call sets up FFmpeg for the process.
std::unique_ptr<i_muxer> make_ffmpeg_muxer();

