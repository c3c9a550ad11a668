// The container writers of the outputs (FLV with H.265, MPEG-TS with a time and date
// table): one small interface over an AVIOContext (a custom write callback, or one
// opened with avio_open2 for RTMP push). A writer is opened with its streams, private
// options and metadata, takes packets in any order across streams (a writer whose
// container needs it interleaves them by dts itself), and is closed once; close is
// safe to repeat and runs on every path.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

struct AVDictionary;
struct AVIOContext;
struct ts_continuity;

// One elementary stream as the caller describes it.
struct writer_stream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec_id = AV_CODEC_ID_NONE;
    int id = 0;  // stream id: the PID in MPEG-TS
    int width = 0, height = 0;
    int64_t bit_rate = 0;
    AVRational avg_frame_rate{0, 1};
    int sample_rate = 0, channels = 0;
    int frame_size = 0;       // audio samples per frame, 0 when not known
    int initial_padding = 0;  // audio priming samples (Opus trim at the start)
    std::string language;     // ISO 639 codes, comma-separated, for audio
    std::vector<uint8_t> extradata;
    // Time base of the packets' time stamps: the caller's, replaced by the writer at
    // open (1/90000 for MPEG-TS, 1/1000 for FLV); read it back after open.
    AVRational time_base{1, 90000};
};

// One encoded frame. The data belongs to the caller and is valid only during the call.
struct writer_packet {
    int stream_index = 0;
    const uint8_t* data = nullptr;
    int size = 0;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    int64_t duration = 0;
    bool key = false;
};

// What the output around the writer sets (the format context's fields).
struct writer_setup {
    AVIOContext* io = nullptr;         // where every byte goes; the caller owns it
    std::string url;                   // output name, if any
    int64_t max_delay_us = 0;          // the format context's max_delay
    int64_t max_interleave_delta_us = 10000000;
    int64_t duration_us = 0;           // expected duration, 0 when unknown
    const AVDictionary* metadata = nullptr;  // format metadata ("service_name", ...); read at open
    // MPEG-TS: what the previous writer of the same byte stream left, taken over at
    // open and replaced when this writer goes; null: the stream starts afresh.
    ts_continuity* ts_carry = nullptr;
    // The byte stream is cut into pieces at each flush (HLS segments): MPEG-TS then
    // starts every piece, the first included, with the PAT and PMT.
    bool segmented = false;
};

class container_writer {
public:
    virtual ~container_writer() = default;

    // Checks streams and options and writes the container's header. 0 or a negative
    // FFmpeg error; after a failure nothing has been written and nothing will be.
    // Options the writer knows are taken out of *options.
    int open(const writer_setup& setup, const std::vector<writer_stream>& streams,
             AVDictionary** options);
    // Queues one packet and writes every packet that is due. A container that needs
    // dts order across the streams (interleaved()) gets it: a packet waits until every
    // stream has one waiting, or until the waiting packets span more than
    // max_interleave_delta_us; a stream that has delivered nothing for longer than
    // that span has stopped and holds no other stream back until it delivers again.
    // Any other container takes each packet as it comes. 0 or a negative error; a
    // packet with a time stamp beyond 2^52 ticks either way is refused.
    int write_interleaved(const writer_packet& pkt);
    // Writes every queued packet and everything the container holds back, then
    // flushes the byte output.
    int flush();
    // Flushes and writes the container's trailer once; later calls return 0.
    int close();

    bool is_open() const { return state_ == state_open; }
    const std::vector<writer_stream>& streams() const { return streams_; }

protected:
    virtual int write_header() = 0;
    // One packet, in order; data not null.
    virtual int write_packet(const writer_packet& pkt) = 0;
    // Writes out what the container gathered (MPEG-TS audio); default nothing.
    virtual int drain() { return 0; }
    virtual int write_trailer() = 0;
    // Parses the writer's own options; called by open before write_header.
    virtual int parse_options(AVDictionary** options) = 0;
    // True when the container's packets must leave in dts order across the streams;
    // false when each stream only needs its own order (every packet is due at once,
    // so that a stream is never held back by another's later encoder).
    virtual bool interleaved() const { return true; }

    // Total bytes this writer has handed to the byte output.
    int64_t bytes_written() const { return bytes_written_; }
    void write_bytes(const uint8_t* data, size_t size);

    writer_setup setup_;
    std::vector<writer_stream> streams_;

private:
    struct queued_packet {
        writer_packet pkt;
        std::vector<uint8_t> data;
    };
    int write_due(bool all);
    // Writes one packet; 0 or the packet's or the byte output's error.
    int write_one(const writer_packet& pkt);
    static int64_t compare_key(const writer_stream& st, int64_t dts);

    enum { state_new, state_open, state_failed, state_closed } state_ = state_new;
    std::deque<queued_packet> queue_;  // sorted by dts (microseconds)
    std::vector<char> seen_;           // write_due's streams with a packet waiting
    std::vector<int64_t> last_key_;    // per stream: its latest packet's key, or INT64_MIN
    int64_t bytes_written_ = 0;
};

// A new, not yet opened writer for a format name: "flv" or "mpegts"; null otherwise.
std::unique_ptr<container_writer> make_container_writer(const std::string& format);
