// Cost per megabyte of muxing the same H.264 + AAC frames into MPEG-TS and FLV with
// the project's own writers and with FFmpeg's mpegts and flv muxers, in one run, on
// inputs that ffmpeg makes at start (a 640x360 picture and a 1080p one at the
// unit's default 3.2 Mbit/s). Prints the time per MB and, when valgrind is
// installed, the instructions per MB that callgrind counts for each writer alone
// (the same packets, output to memory), and the ratios own/FFmpeg. Asserts nothing; a
// measure it could not take (no input, no instruction counts) prints why, is counted,
// and makes the status 1.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench/lib/bench_args.h"
#include "outputs/container_writer.h"

extern char** environ;

namespace {

struct frame {
    std::vector<uint8_t> data;
    int64_t ts90k = 0;
    bool key = false;
};

struct bench_input {
    std::string name;
    int width = 0, height = 0;
    std::vector<uint8_t> video_extradata;  // Annex B parameter sets
    std::vector<uint8_t> audio_config;     // AudioSpecificConfig
    std::vector<frame> video, audio_adts, audio_raw;
    int64_t bytes = 0;                     // video and audio payload
};

struct input_spec {
    const char* name;
    const char* size;
    const char* rate;  // x264 bit rate, empty: its default rate control
    const char* seconds;
};

const input_spec specs[] = {
    {"640x360", "640x360", "", "10"},
    {"1080p 3.2 Mbit/s", "1920x1080", "3200k", "10"},
};

int run(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// H.264 in Annex B as the unit's encoder gives it (parameter sets in key frames,
// no delimiters, no B-frames) and AAC in ADTS, 30 frames/s.
bool make_input_files(const input_spec& s, const std::string& base)
{
    std::vector<std::string> a = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                  std::string("testsrc2=size=") + s.size + ":rate=30", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000", "-t", s.seconds, "-map", "0:v",
                                  "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "60",
                                  "-pix_fmt", "yuv420p"};
    if (*s.rate)
        a.insert(a.end(), {"-b:v", s.rate, "-maxrate", s.rate, "-bufsize", s.rate});
    a.insert(a.end(), {"-f", "h264", base + ".h264", "-map", "1:a", "-t", s.seconds, "-c:a", "aac", "-b:a", "128k",
                       "-ac", "2", "-f", "adts", base + ".aac"});
    return run(a) == 0;
}

bool read_stream(const std::string& path, bench_input& in, bool video)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0)
        return false;
    avformat_find_stream_info(ctx, nullptr);
    AVCodecParameters* par = ctx->streams[0]->codecpar;
    if (video) {
        in.width = par->width;
        in.height = par->height;
        in.video_extradata.assign(par->extradata, par->extradata + par->extradata_size);
    }
    AVPacket* pkt = av_packet_alloc();
    int64_t index = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        frame f;
        f.data.assign(pkt->data, pkt->data + pkt->size);
        f.key = video ? (pkt->flags & AV_PKT_FLAG_KEY) != 0 : true;
        // 30 frames/s; 1024 samples at 48 kHz; both from 0.1 s on.
        f.ts90k = 9000 + (video ? index * 3000 : index * 1024 * 90000 / 48000);
        ++index;
        in.bytes += pkt->size;
        if (video) {
            in.video.push_back(std::move(f));
        } else {
            if (in.audio_config.empty() && pkt->size > 7) {
                const uint8_t* h = pkt->data;
                const int object = (h[2] >> 6) + 1, rate = (h[2] >> 2) & 15, channels = (h[2] & 1) << 2 | h[3] >> 6;
                in.audio_config = {uint8_t(object << 3 | rate >> 1), uint8_t((rate & 1) << 7 | channels << 3)};
            }
            frame raw;
            const size_t header = (pkt->data[1] & 1) ? 7 : 9;
            raw.data.assign(pkt->data + header, pkt->data + pkt->size);
            raw.ts90k = f.ts90k;
            raw.key = true;
            in.audio_adts.push_back(std::move(f));
            in.audio_raw.push_back(std::move(raw));
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return true;
}

bool load_input(const std::string& base, const std::string& name, bench_input& in)
{
    in.name = name;
    return read_stream(base + ".h264", in, true) && read_stream(base + ".aac", in, false) && !in.video.empty() &&
           !in.audio_raw.empty();
}

int discard(void* opaque, uint8_t*, int size)
{
    *static_cast<int64_t*>(opaque) += size;
    return size;
}

struct null_io {
    null_io()
    {
        const int size = 7 * 188;
        io = avio_alloc_context(static_cast<uint8_t*>(av_malloc(size)), size, 1, &bytes, nullptr, discard, nullptr);
    }
    ~null_io()
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    AVIOContext* io;
    int64_t bytes = 0;
};

struct item {
    int stream;
    const frame* f;
};

// Video and audio in time order, as the output manager hands them on.
std::vector<item> interleave(const bench_input& in, bool flv)
{
    const std::vector<frame>& audio = flv ? in.audio_raw : in.audio_adts;
    std::vector<item> order;
    for (const frame& f : in.video)
        order.push_back({0, &f});
    for (const frame& f : audio)
        order.push_back({1, &f});
    std::stable_sort(order.begin(), order.end(), [](const item& a, const item& b) { return a.f->ts90k < b.f->ts90k; });
    return order;
}

int64_t own_pass(const bench_input& in, bool flv)
{
    null_io out;
    auto w = make_container_writer(flv ? "flv" : "mpegts");
    writer_stream v, a;
    v.type = AVMEDIA_TYPE_VIDEO;
    v.codec_id = AV_CODEC_ID_H264;
    v.id = 100;
    v.width = in.width;
    v.height = in.height;
    v.extradata = in.video_extradata;
    a.type = AVMEDIA_TYPE_AUDIO;
    a.codec_id = AV_CODEC_ID_AAC;
    a.id = 200;
    a.sample_rate = 48000;
    a.channels = 2;
    a.frame_size = 1024;
    a.extradata = in.audio_config;
    writer_setup setup;
    setup.io = out.io;
    setup.max_delay_us = 300000;
    setup.max_interleave_delta_us = 500000;
    w->open(setup, {v, a}, nullptr);
    for (const item& it : interleave(in, flv)) {
        writer_packet p;
        p.stream_index = it.stream;
        p.data = it.f->data.data();
        p.size = int(it.f->data.size());
        p.pts = p.dts = flv ? it.f->ts90k / 90 : it.f->ts90k;
        p.key = it.f->key;
        w->write_interleaved(p);
    }
    w->close();
    return out.bytes;
}

void set_extradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes)
{
    par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(par->extradata, bytes.data(), bytes.size());
    par->extradata_size = int(bytes.size());
}

int64_t ffmpeg_pass(const bench_input& in, bool flv)
{
    null_io out;
    AVFormatContext* ctx = nullptr;
    avformat_alloc_output_context2(&ctx, nullptr, flv ? "flv" : "mpegts", nullptr);
    ctx->pb = out.io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->max_delay = 300000;
    ctx->max_interleave_delta = 500000;
    const AVRational tb = flv ? AVRational{1, 1000} : AVRational{1, 90000};
    AVStream* vs = avformat_new_stream(ctx, nullptr);
    vs->id = 100;
    vs->time_base = tb;
    vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    vs->codecpar->codec_id = AV_CODEC_ID_H264;
    vs->codecpar->width = in.width;
    vs->codecpar->height = in.height;
    set_extradata(vs->codecpar, in.video_extradata);
    AVStream* as = avformat_new_stream(ctx, nullptr);
    as->id = 200;
    as->time_base = tb;
    as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    as->codecpar->codec_id = AV_CODEC_ID_AAC;
    as->codecpar->sample_rate = 48000;
    av_channel_layout_default(&as->codecpar->ch_layout, 2);
    as->codecpar->frame_size = 1024;
    if (flv)
        set_extradata(as->codecpar, in.audio_config);
    int64_t written = -1;
    if (avformat_write_header(ctx, nullptr) >= 0) {
        AVPacket* pkt = av_packet_alloc();
        for (const item& it : interleave(in, flv)) {
            av_new_packet(pkt, int(it.f->data.size()));
            memcpy(pkt->data, it.f->data.data(), it.f->data.size());
            pkt->stream_index = it.stream;
            const AVStream* st = ctx->streams[it.stream];
            pkt->pts = pkt->dts = av_rescale_q(it.f->ts90k, AVRational{1, 90000}, st->time_base);
            pkt->flags = it.f->key ? AV_PKT_FLAG_KEY : 0;
            av_interleaved_write_frame(ctx, pkt);
        }
        av_packet_free(&pkt);
        av_write_trailer(ctx);
        written = out.bytes;
    }
    avformat_free_context(ctx);
    return written;
}

// The one pass that callgrind counts (--toggle-collect names it).
extern "C" __attribute__((noinline)) int64_t measured_pass(const bench_input& in, bool flv, bool own)
{
    return own ? own_pass(in, flv) : ffmpeg_pass(in, flv);
}

// Milliseconds of the fastest of several passes.
double best_ms(const bench_input& in, bool flv, bool own)
{
    double best = 1e30;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    for (int i = 0; i < 3 || std::chrono::steady_clock::now() < end; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        measured_pass(in, flv, own);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// valgrind 3.19 does not know rdtscp, which libhwy (loaded with libavcodec through
// libjxl) runs in its start-up code. The callgrind runs load a copy in the bench's
// folder in which each rdtscp is an rdtsc and a nop: the same timer read for hwy,
// and nothing the writers run. Returns the folder for LD_LIBRARY_PATH, or "".
std::string valgrind_safe_libraries(const std::string& folder)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t at = line.find('/');
        if (at == std::string::npos || line.find("/libhwy.so") == std::string::npos)
            continue;
        const std::string path = line.substr(at);
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string rdtscp("\x0f\x01\xf9", 3), rdtsc_nop("\x0f\x31\x90", 3);
        for (size_t p = bytes.find(rdtscp); p != std::string::npos; p = bytes.find(rdtscp, p + 3))
            bytes.replace(p, 3, rdtsc_nop);
        const std::string copy = folder + path.substr(path.rfind('/'));
        std::ofstream(copy, std::ios::binary) << bytes;
        // The loader looks for the library under its soname (libhwy.so.1).
        const std::string soname = copy.substr(0, copy.find(".so.") + 5);
        if (soname != copy)
            symlink(copy.c_str(), soname.c_str());
        return folder;
    }
    return "";
}

// Instructions of one pass, counted by callgrind in a child run of this program;
// -1 when valgrind is missing or the run fails.
double instructions(const std::string& self, const std::string& base, const std::string& name, bool flv, bool own)
{
    const std::string out = base + (flv ? ".flv" : ".ts") + (own ? ".own" : ".ff") + ".callgrind";
    int rc = run({"valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + out, "--collect-atstart=no",
                  "--toggle-collect=measured_pass", self, "--pass", base, name, flv ? "flv" : "mpegts",
                  own ? "own" : "ffmpeg"});
    if (rc != 0)
        return -1;
    std::ifstream f(out);
    std::string line;
    double total = -1;
    while (std::getline(f, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            total = atof(line.c_str() + line.find(':') + 1);
    unlink(out.c_str());
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR);
    if (argc == 6 && strcmp(argv[1], "--pass") == 0) {
        bench_input in;
        if (!load_input(argv[2], argv[3], in))
            return 1;
        return measured_pass(in, strcmp(argv[4], "flv") == 0, strcmp(argv[5], "own") == 0) > 0 ? 0 : 1;
    }
    // The bench itself takes no argument (the form above is its own measured pass).
    bench_args::at_most(argc, argv, 0, "writer_bench");
    // The writers print their notices on standard output: the results go to a
    // copy of it, the notices to /dev/null.
    FILE* report = fdopen(dup(1), "w");
    setvbuf(report, nullptr, _IOLBF, 0);
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    char folder[] = "/tmp/writer_bench.XXXXXX";
    if (!mkdtemp(folder)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string libraries = valgrind_safe_libraries(folder);
    if (!libraries.empty())
        setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
    const std::string self = "/proc/self/exe";
    char exe[4096];
    const ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
    const std::string program = n > 0 ? std::string(exe, size_t(n)) : std::string(argv[0]);
    int index = 0, failed = 0, measures = 0;
    for (const input_spec& s : specs) {
        const std::string base = std::string(folder) + "/input" + std::to_string(index++);
        bench_input in;
        if (!make_input_files(s, base) || !load_input(base, s.name, in)) {
            fprintf(report, "%s: FAILED: ffmpeg could not make the input (no figure)\n", s.name);
            failed += 2;
            measures += 2;
            continue;
        }
        const double mb = double(in.bytes) / (1024.0 * 1024.0);
        for (bool flv : {false, true}) {
            const double own_ms = best_ms(in, flv, true), ff_ms = best_ms(in, flv, false);
            const double own_ir = instructions(program, base, s.name, flv, true);
            const double ff_ir = instructions(program, base, s.name, flv, false);
            char line[400];
            int at = snprintf(line, sizeof line,
                              "%-17s %-6s own %7.3f ms/MB, FFmpeg %7.3f ms/MB (time ratio %.2f)", s.name,
                              flv ? "FLV" : "MPEG-TS", own_ms / mb, ff_ms / mb, own_ms / ff_ms);
            if (own_ir > 0 && ff_ir > 0)
                snprintf(line + at, sizeof line - size_t(at),
                         "; own %.2f M instr/MB, FFmpeg %.2f M instr/MB: instruction ratio %.2f", own_ir / mb / 1e6,
                         ff_ir / mb / 1e6, own_ir / ff_ir);
            else {
                snprintf(line + at, sizeof line - size_t(at), "; FAILED: no instruction counts (is valgrind installed?)");
                ++failed;
            }
            ++measures;
            fprintf(report, "%s\n", line);
        }
        fprintf(report, "  (%s: %.2f MB of %zu video and %zu audio frames)\n", s.name, mb, in.video.size(),
               in.audio_raw.size());
        for (const char* ext : {".h264", ".aac"})
            unlink((base + ext).c_str());
    }
    run({"rm", "-rf", folder});
    fprintf(report, "%d of %d measures failed\n", failed, measures);
    return failed ? 1 : 0;
}
