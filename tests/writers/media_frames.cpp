// Encoded test frames and AVIO capture for the container writer tests.
#include "media_frames.h"

#include "tests/support/unit_process.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

// Sends one picture or block of samples and appends every packet the encoder then has ready. A
// null frame starts draining, so the last call in both encode functions returns the packets still
// held back.
void collect(AVCodecContext* c, AVFrame* f, encoded_stream& out)
{
    if (avcodec_send_frame(c, f) < 0)
        return;
    AVPacket* p = av_packet_alloc();
    // The loop ends on any negative result: the encoder wants more input, or draining has
    // finished. One call can therefore append no frame or several.
    while (avcodec_receive_packet(c, p) == 0) {
        encoded_frame e;
        e.data.assign(p->data, p->data + p->size);
        // Encoder ticks become microseconds: picture 3 in the 1/25 time base gives 120000, audio
        // sample 1024 at 48 kHz gives 21333.
        e.pts_us = av_rescale_q(p->pts, c->time_base, AVRational{1, 1000000});
        e.key = p->flags & AV_PKT_FLAG_KEY;
        out.frames.push_back(std::move(e));
        av_packet_unref(p);
    }
    av_packet_free(&p);
}

// Write callback of capture_io, which the constructor passes as opaque. Returning the full size
// tells AVIO that everything was taken; one chunks entry is kept per call, so tests can check how
// the output was split.
int write_chunk(void* opaque, uint8_t* buf, int size)
{
    auto* c = static_cast<capture_io*>(opaque);
    c->bytes.insert(c->bytes.end(), buf, buf + size);
    c->chunks.push_back(size);
    return size;
}

}  // namespace

// libx265 keeps a few of its own allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

// Returns a stream without frames when the encoder is not built in or does not open, so a caller
// has to check for frames before using it.
encoded_stream encode_video(const char* encoder, int frames, int gop, int width, int height)
{
    encoded_stream out;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    if (!codec)
        return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = width;
    c->height = height;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = gop;
    // Without B-frames packets leave in presentation order, which is why encoded_frame needs only
    // one time stamp and tests can use it as both PTS and DTS.
    c->max_b_frames = 0;
    c->bit_rate = 200000;
    // The global header flag fills the extradata copied below, while repeat-headers in the encoder
    // parameters also puts the parameter sets into each key frame. Scene cut detection is off so
    // that the moving picture adds no key frames of its own.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    if (strcmp(encoder, "libx265") == 0)
        av_opt_set(c->priv_data, "x265-params",
                   "log-level=error:repeat-headers=1:keyint=10:min-keyint=10:scenecut=0:bframes=0", 0);
    else
        av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:scenecut=0", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    out.codec_id = codec->id;
    out.extradata.assign(c->extradata, c->extradata + c->extradata_size);
    out.width = width;
    out.height = height;
    out.fps = 25;
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    for (int i = 0; i < frames; ++i) {
        // The encoder may still hold a reference to the previous picture's buffer; drawing without
        // this call could change a picture it has not finished with.
        av_frame_make_writable(f);
        // A diagonal luma ramp that moves with each picture. Values wrap at 256: x=100, y=50, i=10
        // gives 300, stored as 44.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                f->data[0][y * f->linesize[0] + x] = uint8_t(x * 2 + y + i * 5);
        // The two chroma planes are half size in each direction for 4:2:0; picture 0 fills them
        // with 138 and 148.
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < height / 2; ++y)
                memset(f->data[p] + y * f->linesize[p], 128 + p * 10 + i, size_t(width / 2));
        f->pts = i;
        // Picture types are forced at multiples of gop (0, 10, 20 by default); NONE leaves the
        // choice to the encoder.
        f->pict_type = i % gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        collect(c, f, out);
    }
    collect(c, nullptr, out);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

encoded_stream encode_audio(const char* encoder, double seconds, int sample_rate)
{
    encoded_stream out;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    if (!codec)
        return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = sample_rate;
    // Takes the first sample format the encoder lists, which is why the sample loop below handles
    // float, 16-bit and 32-bit layouts.
    c->sample_fmt = codec->sample_fmts[0];
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 128000;
    c->time_base = AVRational{1, sample_rate};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    out.codec_id = codec->id;
    out.extradata.assign(c->extradata, c->extradata + c->extradata_size);
    out.sample_rate = sample_rate;
    out.channels = 2;
    // Only known once the encoder is open; it is also the step of the loop below, so it has to be
    // above zero.
    out.frame_size = c->frame_size;
    AVFrame* f = av_frame_alloc();
    f->format = c->sample_fmt;
    f->nb_samples = c->frame_size;
    f->sample_rate = sample_rate;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    av_frame_get_buffer(f, 0);
    const bool planar = av_sample_fmt_is_planar(c->sample_fmt);
    const int total = int(seconds * sample_rate);
    // The last block is always a full one, so the tone may run slightly long: one second at 48 kHz
    // in blocks of 1024 makes 47 blocks, or 48128 samples.
    for (int start = 0; start < total; start += c->frame_size) {
        av_frame_make_writable(f);
        for (int i = 0; i < c->frame_size; ++i) {
            // The phase comes from the absolute sample number, so the tone runs on without a break
            // from one block to the next.
            const double v = 0.3 * sin(2 * M_PI * 440 * (start + i) / sample_rate);
            for (int ch = 0; ch < 2; ++ch) {
                const int plane = planar ? ch : 0;
                // Planar formats have one plane per channel; packed ones interleave in plane 0,
                // where sample 5 of the second channel lies at index 11.
                const int idx = planar ? i : i * 2 + ch;
                if (c->sample_fmt == AV_SAMPLE_FMT_FLTP || c->sample_fmt == AV_SAMPLE_FMT_FLT)
                    reinterpret_cast<float*>(f->data[plane])[idx] = float(v);
                else if (c->sample_fmt == AV_SAMPLE_FMT_S16P || c->sample_fmt == AV_SAMPLE_FMT_S16)
                    reinterpret_cast<int16_t*>(f->data[plane])[idx] = int16_t(v * 32767);
                else if (c->sample_fmt == AV_SAMPLE_FMT_S32P || c->sample_fmt == AV_SAMPLE_FMT_S32)
                    reinterpret_cast<int32_t*>(f->data[plane])[idx] = int32_t(v * 2147483647.0);
            }
        }
        f->pts = start;
        collect(c, f, out);
    }
    collect(c, nullptr, out);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

void add_adts_headers(encoded_stream& aac)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000};
    int index = 0;
    // 48000 gives index 3. The rate has to be one of those listed, because the search stops at the
    // last entry whether it matches or not.
    while (index < 8 && rates[index] != aac.sample_rate)
        ++index;
    for (encoded_frame& f : aac.frames) {
        // The ADTS length field counts the header too. For 48 kHz stereo and a len of 300 the
        // bytes are FF F1 4C 80 25 9F FC.
        const size_t len = f.data.size() + 7;
        const uint8_t h[7] = {0xFF, 0xF1, uint8_t(1 << 6 | index << 2 | aac.channels >> 2),
                              uint8_t((aac.channels & 3) << 6 | len >> 11), uint8_t(len >> 3),
                              uint8_t((len & 7) << 5 | 0x1F), 0xFC};
        f.data.insert(f.data.begin(), h, h + 7);
    }
}

capture_io::capture_io(int buffer_size)
{
    // libavformat may free or replace this buffer, so it has to come from av_malloc. The context
    // also keeps the address of this object, which therefore must stay in place.
    auto* buffer = static_cast<uint8_t*>(av_malloc(size_t(buffer_size)));
    io = avio_alloc_context(buffer, buffer_size, 1, this, nullptr, write_chunk, nullptr);
}

capture_io::~capture_io()
{
    if (io) {
        // Freeing the context does not free its buffer. The buffer is reached through io because
        // libavformat may have swapped the one given in the constructor.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
}

std::string write_temp_file(const std::vector<uint8_t>& bytes, const char* suffix)
{
    std::string path = unit_support::scratch_path("writers_test_XXXXXX") + suffix;
    // mkstemps overwrites the six X characters in place, so it needs a writable, zero-terminated
    // copy; the suffix length tells it where they end.
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    int fd = mkstemps(name.data(), int(strlen(suffix)));
    if (fd < 0)
        return "";
    // write may take fewer bytes than asked, so the loop goes on from what was done.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    return name.data();
}

