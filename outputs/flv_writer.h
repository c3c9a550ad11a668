// The FLV writer of the HTTP-FLV and RTMP push outputs: H.264 or H.265 video (codec id
// 12 with an hvcC sequence header) and AAC or MP3 audio, per Adobe's FLV format 10,
// tags built whole in memory so that a non-seekable byte output gets every tag intact.
#pragma once

#include <cstdint>
#include <vector>

#include "outputs/container_writer.h"
#include "outputs/writer_options.h"

enum flv_flags {
    flv_aac_seq_header_detect = 1,
    flv_no_sequence_end = 2,
    flv_add_keyframe_index = 4,
    flv_no_metadata = 8,
    flv_no_duration_filesize = 16,
};

class flv_writer : public container_writer {
protected:
    int parse_options(AVDictionary** options) override;
    int write_header() override;
    int write_packet(const writer_packet& pkt) override;
    int write_trailer() override;

private:
    int check_streams();
    void write_metadata(int64_t ts);
    int write_sequence_header(size_t index, int64_t ts);
    // Every stream's sequence header, stamped ts.
    int write_sequence_headers(int64_t ts);
    void write_tag(uint8_t type, int64_t ts, const std::vector<uint8_t>& body);
    // A tag whose body is the parts in order, each written straight from where it
    // lies (the frame is not gathered into a copy first).
    struct byte_span {
        const uint8_t* data;
        size_t size;
    };
    void write_tag(uint8_t type, int64_t ts, const std::vector<byte_span>& body);

    int flags_ = 0;
    int video_index_ = -1, audio_index_ = -1;
    uint8_t video_codec_tag_ = 0, audio_flags_ = 0;
    double frame_rate_ = 0;
    bool sequence_headers_pending_ = false;  // not written yet: no frame came
    int64_t delay_ = AV_NOPTS_VALUE;  // negated dts of the first packet
    int64_t duration_ms_ = 0;         // largest pts + delay + duration
    int64_t duration_offset_ = -1, filesize_offset_ = -1;  // output positions of the values
    std::vector<int64_t> last_ts_;    // per stream: last dts written, -1 at start
    std::vector<int64_t> frames_;     // per stream: packets written
    // The body parts of the packet being written and the 4-byte unit lengths they
    // point into; kept between packets so that a packet allocates nothing.
    std::vector<byte_span> parts_;
    std::vector<uint8_t> lengths_;
};
