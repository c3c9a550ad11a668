// Cost per megabyte of muxing the same H.264 + AAC (ADTS) frames into MPEG-TS with the
// project's own writer and with FFmpeg's mpegts muxer, in one run; prints the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "media_frames.h"
#include "outputs/container_writer.h"

namespace {

// The frames both benchmarks mux, in one shared order. Each item points into video.frames or
// audio.frames, so those vectors must stay untouched once order is filled.
struct bench_input {
    encoded_stream video, audio;
    struct item {
        // 0 is video and 1 is audio, matching the order in which both benchmarks hand over their
        // streams.
        int stream;
        const encoded_frame* frame;
        int64_t ts;  // 90 kHz
    };
    std::vector<item> order;
    int64_t bytes = 0;
};

// Builds the input on the first call and returns the same object afterwards; a filled order marks
// it as done.
const bench_input& input()
{
    static bench_input in;
    if (!in.order.empty())
        return in;
    in.video = encode_video("libx264", 250, 25, 640, 360);
    in.audio = encode_audio("aac", 10.0);
    // The headers go in before frames are pointed to and counted, so bytes includes them.
    add_adts_headers(in.audio);
    for (int s = 0; s < 2; ++s) {
        const encoded_stream& e = s ? in.audio : in.video;
        int64_t last = -1;
        for (const encoded_frame& f : e.frames) {
            // Shifts each time by 0.1 s and converts to 90 kHz: 40000 us becomes 140000 us, then
            // 12600. Taking at least last + 1 keeps the times of a stream strictly rising even
            // when two frames round to the same tick.
            int64_t ts = std::max(av_rescale(f.pts_us + 100000, 90000, 1000000), last + 1);
            last = ts;
            in.order.push_back({s, &f, ts});
            in.bytes += int64_t(f.data.size());
        }
    }
    // With equal times the stable sort leaves video ahead of audio, as it was pushed first.
    std::stable_sort(in.order.begin(), in.order.end(),
                     [](const bench_input::item& a, const bench_input::item& b) { return a.ts < b.ts; });
    return in;
}

// Adds up the muxed bytes and reports them all as written, so no real output enters the timing.
int discard(void* opaque, uint8_t*, int size)
{
    *static_cast<int64_t*>(opaque) += size;
    return size;
}

AVIOContext* null_io(int64_t* counter)
{
    // Seven TS packets of 188 bytes, 1316 in all, per buffer. The counter is written through a
    // pointer and must outlive the context.
    const int size = 7 * 188;
    return avio_alloc_context(static_cast<uint8_t*>(av_malloc(size)), size, 1, counter, nullptr, discard, nullptr);
}

// avio_context_free does not release the buffer, so it is freed first, through io->buffer because
// libavformat may have replaced the one allocated.
void free_io(AVIOContext*& io)
{
    av_freep(&io->buffer);
    avio_context_free(&io);
}

// Times a muxer's whole life per iteration: creation, open, every frame and close.
void own_writer(benchmark::State& state)
{
    const bench_input& in = input();
    for (auto _ : state) {
        int64_t out = 0;
        AVIOContext* io = null_io(&out);
        auto w = make_container_writer("mpegts");
        writer_stream v, a;
        v.type = AVMEDIA_TYPE_VIDEO;
        v.codec_id = AV_CODEC_ID_H264;
        v.id = 100;
        v.width = in.video.width;
        v.height = in.video.height;
        v.extradata = in.video.extradata;
        a.type = AVMEDIA_TYPE_AUDIO;
        a.codec_id = AV_CODEC_ID_AAC;
        a.id = 200;
        a.sample_rate = in.audio.sample_rate;
        a.channels = 2;
        a.frame_size = in.audio.frame_size;
        writer_setup setup;
        setup.io = io;
        // Same limits as in ffmpeg_mpegts, in microseconds; change both together or the ratio
        // compares different work.
        setup.max_delay_us = 300000;
        setup.max_interleave_delta_us = 500000;
        w->open(setup, {v, a}, nullptr);
        for (const auto& it : in.order) {
            writer_packet p;
            p.stream_index = it.stream;
            p.data = it.frame->data.data();
            p.size = int(it.frame->data.size());
            p.pts = p.dts = it.ts;
            p.key = it.stream == 1 || it.frame->key;
            w->write_interleaved(p);
        }
        w->close();
        free_io(io);
        benchmark::DoNotOptimize(out);
    }
    // Counts input payload, not muxed output, so both benchmarks divide by the same number.
    state.SetBytesProcessed(state.iterations() * in.bytes);
}

void ffmpeg_mpegts(benchmark::State& state)
{
    const bench_input& in = input();
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : state) {
        int64_t out = 0;
        AVIOContext* io = null_io(&out);
        AVFormatContext* ctx = nullptr;
        avformat_alloc_output_context2(&ctx, nullptr, "mpegts", nullptr);
        ctx->pb = io;
        // Marks pb as the caller's own, which is why free_io releases it after the context is
        // gone.
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx->max_delay = 300000;
        ctx->max_interleave_delta = 500000;
        AVStream* vs = avformat_new_stream(ctx, nullptr);
        vs->id = 100;
        vs->time_base = AVRational{1, 90000};
        vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        vs->codecpar->codec_id = AV_CODEC_ID_H264;
        vs->codecpar->width = in.video.width;
        vs->codecpar->height = in.video.height;
        // avformat_free_context frees this, so it must come from av_malloc's family. The 64 extra
        // bytes are zeroed padding and stay out of extradata_size.
        vs->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(in.video.extradata.size() + 64));
        memcpy(vs->codecpar->extradata, in.video.extradata.data(), in.video.extradata.size());
        vs->codecpar->extradata_size = int(in.video.extradata.size());
        AVStream* as = avformat_new_stream(ctx, nullptr);
        as->id = 200;
        as->time_base = AVRational{1, 90000};
        as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        as->codecpar->codec_id = AV_CODEC_ID_AAC;
        as->codecpar->sample_rate = in.audio.sample_rate;
        av_channel_layout_default(&as->codecpar->ch_layout, 2);
        as->codecpar->frame_size = in.audio.frame_size;
        if (avformat_write_header(ctx, nullptr) < 0)
            state.SkipWithError("FFmpeg's mpegts muxer did not open");
        for (const auto& it : in.order) {
            // av_interleaved_write_frame takes over the packet's reference and leaves pkt blank
            // for reuse, so each frame needs a fresh buffer; that allocation and copy are timed
            // too.
            av_new_packet(pkt, int(it.frame->data.size()));
            memcpy(pkt->data, it.frame->data.data(), it.frame->data.size());
            pkt->stream_index = it.stream;
            pkt->pts = pkt->dts = it.ts;
            pkt->flags = it.stream == 1 || it.frame->key ? AV_PKT_FLAG_KEY : 0;
            av_interleaved_write_frame(ctx, pkt);
        }
        // Flushes packets still queued for interleaving, so it must run before the context and io
        // are freed.
        av_write_trailer(ctx);
        avformat_free_context(ctx);
        free_io(io);
        benchmark::DoNotOptimize(out);
    }
    av_packet_free(&pkt);
    state.SetBytesProcessed(state.iterations() * in.bytes);
}

// The function names are the keys main looks up, and the unit must stay milliseconds because main
// prints the stored times as such.
BENCHMARK(own_writer)->Unit(benchmark::kMillisecond);
BENCHMARK(ffmpeg_mpegts)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each benchmark for the ratio printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Aggregates such as means are skipped; a repeated run overwrites the earlier time of the same
    // name.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                time_ms_[r.benchmark_name()] = r.GetAdjustedRealTime();  // in the unit: ms
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> time_ms_;
};

}  // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    // Prepares the frames here so that their encoding is not timed in the first benchmark.
    input();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto own = reporter.time_ms_.find("own_writer");
    const auto ff = reporter.time_ms_.find("ffmpeg_mpegts");
    // No ratio is printed when a filter left one of the two out. Below 1 means the own writer is
    // faster.
    if (own != reporter.time_ms_.end() && ff != reporter.time_ms_.end() && ff->second > 0) {
        const double mb = double(input().bytes) / (1024.0 * 1024.0);
        printf("input %.2f MB; own writer %.3f ms/MB, FFmpeg mpegts %.3f ms/MB; ratio own/FFmpeg %.2f\n", mb,
               own->second / mb, ff->second / mb, own->second / ff->second);
    }
    benchmark::Shutdown();
    return 0;
}
