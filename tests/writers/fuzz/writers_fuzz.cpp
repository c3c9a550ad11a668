// libFuzzer target: hostile packets through the FLV and MPEG-TS writers. The input
// picks the format, the rate and the streams (with their codec configuration) and
// then describes packets: stream, key flag, time stamps (steps, jumps, extreme or
// missing values) and data. The writers must refuse or write them without undefined
// behaviour, and a constant-rate transport stream must never hold more padding than
// its rate allows for the packets' time. Built with clang++ -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "outputs/container_writer.h"

namespace {

class input_reader {
public:
    input_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    std::vector<uint8_t> bytes(size_t n)
    {
        n = std::min(n, size_ - std::min(pos_, size_));
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

int count_bytes(void* opaque, const uint8_t*, int size)
{
    *static_cast<int64_t*>(opaque) += size;
    return size;
}
#if LIBAVFORMAT_VERSION_MAJOR < 61
int count_bytes_mutable(void* opaque, uint8_t* data, int size) { return count_bytes(opaque, data, size); }
#define COUNT_BYTES count_bytes_mutable
#else
#define COUNT_BYTES count_bytes
#endif

int64_t time_stamp(input_reader& in, int64_t& last)
{
    switch (in.byte() % 8) {
    case 0: return AV_NOPTS_VALUE;
    case 1: return INT64_MAX - int64_t(in.byte());
    case 2: return INT64_MIN + 1 + int64_t(in.byte());
    case 3: return last = -int64_t(in.u32());                              // before the start
    case 4: return last += int64_t(in.u32()) * 90000;                      // a jump of hours
    default: return last += int32_t(in.u32()) % 9000;                     // a step, either way
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    input_reader in(data, size);
    const uint8_t choice = in.byte();
    const bool ts = choice & 1;
    const int rate = (choice & 2) ? 3000000 : 0;
    static const AVCodecID video_codecs[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC};
    static const AVCodecID audio_codecs[] = {AV_CODEC_ID_AAC, AV_CODEC_ID_OPUS, AV_CODEC_ID_MP3, AV_CODEC_ID_MP2,
                                             AV_CODEC_ID_AC3};
    std::vector<writer_stream> streams(1 + ((choice >> 2) & 1));
    streams[0].type = AVMEDIA_TYPE_VIDEO;
    streams[0].codec_id = video_codecs[(choice >> 3) & 1];
    streams[0].id = 100;
    streams[0].width = 1280;
    streams[0].height = 720;
    streams[0].avg_frame_rate = AVRational{25, 1};
    streams[0].extradata = in.bytes(in.byte());
    if (streams.size() > 1) {
        writer_stream& a = streams[1];
        a.type = AVMEDIA_TYPE_AUDIO;
        a.codec_id = audio_codecs[((choice >> 4) & 7) % 5];
        a.id = 200;
        a.sample_rate = (choice & 0x80) ? 48000 : int(in.u32() % 200000);
        a.channels = 1 + in.byte() % 8;
        a.frame_size = in.byte() * 8;
        a.initial_padding = in.byte();
        a.extradata = in.bytes(in.byte() % 16);
    }

    int64_t written = 0;
    const int buffer_size = 188 * 7;
    auto* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
    AVIOContext* io = avio_alloc_context(buffer, buffer_size, 1, &written, nullptr, COUNT_BYTES, nullptr);
    auto writer = make_container_writer(ts ? "mpegts" : "flv");
    writer_setup setup;
    setup.io = io;
    setup.max_delay_us = 500000;
    AVDictionary* options = nullptr;
    if (ts && rate) av_dict_set(&options, "muxrate", std::to_string(rate).c_str(), 0);
    int packets = 0;
    int64_t data_bytes = 0;
    if (writer->open(setup, streams, &options) == 0) {
        int64_t last_pts = 0, last_dts = 0;
        while (!in.empty() && packets < 200) {
            writer_packet p;
            const uint8_t head = in.byte();
            p.stream_index = head % streams.size();
            p.key = head & 2;
            p.pts = time_stamp(in, last_pts);
            p.dts = (head & 4) ? p.pts : time_stamp(in, last_dts);
            const std::vector<uint8_t> payload = in.bytes(in.byte() * 8 + in.byte());
            // An empty packet: the writer's queue hands its writer no data pointer.
            static const uint8_t nothing = 0;
            p.data = payload.empty() ? &nothing : payload.data();
            p.size = int(payload.size());
            writer->write_interleaved(p);
            data_bytes += p.size;
            ++packets;
        }
        writer->close();
    }
    av_dict_free(&options);
    av_freep(&io->buffer);
    avio_context_free(&io);

    if (ts && rate) {
        // Per packet at most one second of fill at the rate, its data with the
        // headers of its TS packets, and the tables; the start delay once.
        const int64_t limit = (packets + 2) * (int64_t(rate) / 8 * 2 + 4096) + data_bytes * 2;
        if (written > limit) {
            fprintf(stderr, "%lld bytes written for %d packets\n", static_cast<long long>(written), packets);
            __builtin_trap();
        }
    }
    return 0;
}
