/*
 * Turns pairs of left and right PCM buffers into encoded frames for the four groups.
 * push_audio_pair hands a pair to the group's primary encoder and, where needed, to its secondary;
 * write converts each side to the encoder rate, and encode collects the samples in two rings and
 * cuts them into blocks of the codec's frame size. Each block goes to the encoder that open
 * prepared, and the result leaves through the emit functions. An encoder that failed to open stays
 * null and its blocks are dropped. Changing parameters takes a close before the next open.
 */
#include "media/audio_encoder.h"

#include "core/settings.h"
#include "core/shared_buffer.h"
#include "core/system_utils.h"
#include "core/thread_registry.h"
#include "media/audio_emit.h"
#include "codec/ffmpeg_setup.h"
#include "platform/audio/ff_audio_encode.h"
#include "platform/audio/mp3_library.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

// Room per side in samples, not bytes; write passes it to the converter as the output limit.
constexpr int converted_room = 16384;
constexpr int packet_room = 4096;
constexpr int ac3_packet_room = 6144;

// In kbit/s and in ascending order, which round_mpeg_bit_rate relies on.
const uint32_t mpeg_bit_rates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

// Shared by all encoders of the process, as close compares the total with its limit.
std::atomic<unsigned> mp3_closes{0};

// Finds, allocates and opens an FFmpeg encoder for stereo at `rate` and
// `bit_rate`; prints the step that failed and returns null.
AVCodecContext* open_ffmpeg_encoder(const AVCodec* codec, AVSampleFormat format, uint32_t rate, uint32_t bit_rate)
{
    // Callers pass the result of the codec search straight in, so a missing codec is handled here.
    if (!codec) {
        puts("avcodec_find_encoder failed!");
        return nullptr;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) {
        puts("avcodec_alloc_context3 failed!");
        return nullptr;
    }
    ctx->codec_type = AVMEDIA_TYPE_AUDIO;
    ctx->sample_fmt = format;
    ctx->sample_rate = int(rate);
    ctx->bit_rate = bit_rate;
    av_channel_layout_default(&ctx->ch_layout, 2);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        puts("avcodec_open2 failed");
        // Freeing also sets ctx to null, so the return below reports the failure.
        avcodec_free_context(&ctx);
    }
    return ctx;
}

// Runs one frame of `samples` samples whose planes are `planes` through `ctx`
// and returns the packet bytes written to `out`, or -1.
int encode_planes(AVCodecContext* ctx, uint8_t* const* planes, int plane_count, uint32_t samples, uint8_t* out,
                  int room)
{
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return -1;
    frame->nb_samples = int(samples);
    frame->format = ctx->sample_fmt;
    frame->sample_rate = ctx->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    // The frame only borrows the planes: no buffer reference is set, so av_frame_free leaves the
    // caller's memory alone. The line size covers one plane. AC-3 has planar floats, 1536 * 4 =
    // 6144 bytes each; MP2 has one interleaved plane, 1152 * 2 * 2 = 4608 bytes.
    for (int i = 0; i < plane_count; ++i) {
        frame->data[i] = planes[i];
        frame->linesize[i] = int(samples) * av_get_bytes_per_sample(ctx->sample_fmt) *
                             (av_sample_fmt_is_planar(ctx->sample_fmt) ? 1 : 2);
    }
    frame->extended_data = frame->data;
    int length = 0;
    int r = ff_audio_encode(ctx, frame, out, room, &length);
    av_frame_free(&frame);
    if (r < 0) {
        puts("avcodec_encode_audio2 error!");
        return -1;
    }
    // May be 0 when no packet came out; the callers emit only positive lengths.
    return length;
}

// The output needs room for 2 * samples values, in the order left, right, left, right.
void interleave(const int16_t* left, const int16_t* right, uint32_t samples, int16_t* out)
{
    for (uint32_t i = 0; i < samples; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}

} // namespace

// Samples per side in one encoder block. The largest value, 2048, is also the size of the block
// arrays in encode, so a codec with longer frames needs larger arrays there.
uint32_t codec_frame_samples(uint32_t codec)
{
    switch (codec) {
    case audio_codec_he_aac:
    case audio_codec_he_aac_v2:
        return 2048;
    case audio_codec_mp3:
    case audio_codec_mp2:
        return 1152;
    case audio_codec_ac3:
        return 1536;
    case audio_codec_opus:
        return 960;
    default:
        return 1024;
    }
}

// Rounds up to the next table entry: 100000 gives 112000. The division drops the rest first, so
// 128500 gives 128000. Once k is an entry no later gap matches it. Values outside the table keep
// their whole thousands, so 400000 stays 400000.
uint32_t round_mpeg_bit_rate(uint32_t bit_rate)
{
    uint32_t k = bit_rate / 1000;
    for (size_t i = 1; i < sizeof mpeg_bit_rates / sizeof mpeg_bit_rates[0]; ++i)
        if (mpeg_bit_rates[i - 1] < k && k < mpeg_bit_rates[i])
            k = mpeg_bit_rates[i];
    return k * 1000;
}

audio_encoder::audio_encoder()
    : converted_left_(converted_room), converted_right_(converted_room)
{
    ffmpeg_register_once();
}

audio_encoder::~audio_encoder()
{
    // Ends the AAC worker and releases the library handles before the members go away.
    close();
}

void audio_encoder::open(int group, uint32_t capture_rate, uint32_t encoder_rate, uint32_t bit_rate, uint32_t codec)
{
    group_ = group;
    // The fallback is stored, so the encoder and both rate converters below work with the same
    // rate.
    rate_ = encoder_rate ? encoder_rate : 48000;
    codec_ = codec;
    switch (codec) {
    case audio_codec_mp3:
        open_mp3(round_mpeg_bit_rate(bit_rate));
        break;
    case audio_codec_mp2:
        open_mp2(round_mpeg_bit_rate(bit_rate));
        break;
    case audio_codec_ac3:
        // A failure is only printed; open goes on, and the encode functions drop blocks for which
        // their checks fail.
        if (ac3enc_open(bit_rate, rate_) == -1)
            puts("ac3 encoder open failed");
        break;
    case audio_codec_opus:
        if (opusenc_open(bit_rate, rate_) == -1)
            puts("opus encoder open failed");
        break;
    default:
        // The codec number doubles as the worker's coder format, which is how HE-AAC and its
        // second version get through this branch.
        aac_.start_thread(bit_rate, rate_, int32_t(codec));
        break;
    }
    // Each side has its own converter state but the same rates, so equal input should give equal
    // output counts.
    rate_converter_init(left_converter_, capture_rate, rate_);
    rate_converter_init(right_converter_, capture_rate, rate_);
    timestamp_tracker_reset(tracker_);
}

void audio_encoder::open_mp3(uint32_t bit_rate)
{
    // An encoder that is already open is kept with its old parameters.
    if (mp3_)
        return;
    if (rate_ < 32000 || rate_ > 48000) {
        puts("mp3 encoder open failed");
        return;
    }
    MP3ENC_CONFIG config;
    mp3_library_default_config(&config);
    // Bit rates outside 32000 to 320000 fall back: 400000 passes the rounding unchanged and
    // becomes 128000 here.
    config.bitRate = int32_t(bit_rate >= 32000 && bit_rate <= 320000 ? bit_rate : 128000);
    config.channels = 2;
    config.sampleRate = int32_t(rate_);
    config.bitsPerSample = 16;
    config.mode = 1;
    if (mp3_library_open(&mp3_, &config) != 0) {
        // Cleared so that encode_mp3 and close see no encoder after a failed open.
        mp3_ = nullptr;
        puts("mp3 encoder open failed");
    }
}

void audio_encoder::open_mp2(uint32_t bit_rate)
{
    if (mp2_)
        return;
    mp2_ = open_ffmpeg_encoder(avcodec_find_encoder(AV_CODEC_ID_MP2), AV_SAMPLE_FMT_S16, rate_, bit_rate);
    if (!mp2_) {
        puts("mp2 encoder open failed");
        return;
    }
    // Bytes per side in one frame: 2 * 1152 = 2304. encode_mp2 compares it with the block it is
    // given.
    mp2_frame_length_ = 2 * mp2_->frame_size;
    printf("%s:%d frame_size=%d\n", "open", 62, mp2_frame_length_);
}

int audio_encoder::ac3enc_open(uint32_t bit_rate, uint32_t sample_rate)
{
    if (ac3_)
        return 0;
    ac3_ = open_ffmpeg_encoder(avcodec_find_encoder(AV_CODEC_ID_AC3), AV_SAMPLE_FMT_FLTP, sample_rate, bit_rate);
    if (!ac3_)
        return -1;
    ac3_frame_length_ = 2 * ac3_->frame_size;
    printf("ac3 frame_size=%d\n", ac3_frame_length_);
    // Mono on both ends because each side is converted on its own into its own plane. The rate is
    // equal too, so only the sample format changes.
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&ac3_converter_, &mono, AV_SAMPLE_FMT_FLTP, int(sample_rate), &mono, AV_SAMPLE_FMT_S16,
                            int(sample_rate), 0, nullptr) < 0 ||
        !ac3_converter_) {
        puts("swr_alloc failed");
        return -1;
    }
    // The free also clears the pointer, which makes encode_ac3 scale the samples itself instead.
    if (swr_init(ac3_converter_) < 0)
        swr_free(&ac3_converter_);
    // Room for one second of one side: 48000 samples of 4 bytes are 192000 bytes, far above the
    // 6144 that a frame needs.
    const int size = av_samples_get_buffer_size(nullptr, 1, int(sample_rate), AV_SAMPLE_FMT_FLTP, 0);
    if (size <= 0) {
        puts("av_samples_get_buffer_size failed");
        return -1;
    }
    ac3_left_.assign(size_t(size), 0);
    ac3_right_.assign(size_t(size), 0);
    printf("%s:swr line size %d\n", "open", size);
    return 0;
}

int audio_encoder::opusenc_open(uint32_t bit_rate, uint32_t sample_rate)
{
    if (opus_)
        return 0;
    const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
    // Any other Opus encoder in the library serves when libopus is not built in.
    if (!codec)
        codec = avcodec_find_encoder(AV_CODEC_ID_OPUS);
    if (!codec) {
        printf("avcodec_find_encoder %s failed!\n", "..//src/opus_encode_ff3");
        return -1;
    }
    opus_ = open_ffmpeg_encoder(codec, AV_SAMPLE_FMT_S16, sample_rate, bit_rate);
    if (!opus_)
        return -1;
    opus_frame_size_ = opus_->frame_size;
    printf("%s:%d frame_size=%d\n", "open", 73, opus_frame_size_);
    const int size = av_samples_get_buffer_size(nullptr, 1, int(sample_rate), AV_SAMPLE_FMT_S16, 0);
    if (size <= 0) {
        puts("av_samples_get_buffer_size failed");
        return -1;
    }
    // The size is in bytes and the vector holds 16-bit samples, hence the half. One second at
    // 48000 Hz gives 48000 values; an interleaved frame uses 2 * 960 = 1920.
    opus_samples_.assign(size_t(size) / 2, 0);
    opus_spare_.assign(size_t(size) / 2, 0);
    printf("%s: line size %d\n", "open", size);
    return 0;
}

void audio_encoder::close()
{
    // May block up to the worker's join limit. Repeating close is harmless: the FFmpeg free
    // functions accept null and clear their pointers, and the MP3 handle is tested first.
    aac_.stop_thread();
    if (mp3_) {
        mp3_library_close(mp3_);
        mp3_ = nullptr;
        // Counted across all encoders, so the 2001st MP3 close since the process started reboots
        // the system.
        if (++mp3_closes > 2000)
            reboot_system();
    }
    avcodec_free_context(&mp2_);
    mp2_frame_length_ = 0;
    swr_free(&ac3_converter_);
    avcodec_free_context(&ac3_);
    ac3_frame_length_ = 0;
    avcodec_free_context(&opus_);
    opus_frame_size_ = 0;
    // Leftover samples of a partial block are discarded, so they cannot start the first frame of
    // the next run.
    left_ring_.reset();
    right_ring_.reset();
}

int audio_encoder::write(const orla::shared_buffer& left, const orla::shared_buffer& right)
{
    // Buffer sizes are in bytes and the converter counts samples, hence the halves here and the
    // doubling when encode is called. The left packet's time stamp stands for the pair.
    const int nl = rate_converter_convert(left_converter_, reinterpret_cast<const int16_t*>(left.buf->data),
                                          int(left.buf->size / 2), converted_left_.data(), converted_room);
    const int nr = rate_converter_convert(right_converter_, reinterpret_cast<const int16_t*>(right.buf->data),
                                          int(right.buf->size / 2), converted_right_.data(), converted_room);
    // Both sides normally convert to the same count; never hand on samples that
    // were not converted in this call.
    encode(converted_left_.data(), converted_right_.data(), 2 * std::min(nl, nr), left.pts);
    return 0;
}

void audio_encoder::encode(const int16_t* left, const int16_t* right, int byte_count, int64_t pts)
{
    // Blocks rarely match the codec's frame, so the rings carry the rest over. With 1024 samples
    // per call and MP3, the first call stores 2048 bytes and encodes nothing; the second reaches
    // 4096, takes one frame of 2304 and leaves 1792.
    if (byte_count > 0) {
        left_ring_.write(left, size_t(byte_count));
        right_ring_.write(right, size_t(byte_count));
    }
    const uint32_t samples = codec_frame_samples(codec_);
    const uint32_t frame_length = samples * 2;
    int16_t block_left[2048];
    int16_t block_right[2048];
    // Both rings must hold a full frame, which keeps the sides aligned. not_first is 0 for the
    // first frame cut in this call and 1 for later ones. It matters only to the tracker; without
    // strategy 1 all frames of a call carry the time stamp passed in.
    for (int not_first = 0; left_ring_.size() >= frame_length && right_ring_.size() >= frame_length; not_first = 1) {
        int64_t frame_pts = pts;
        if (g_system_config.av_sync_strategy == 1)
            frame_pts = timestamp_tracker_next(tracker_, group_, pts, samples, rate_, not_first, left_converter_,
                                               &right_converter_);
        set_audio_ts_cal(group_, uint64_t(frame_pts));
        if (left_ring_.read(block_left, frame_length) != 0 || right_ring_.read(block_right, frame_length) != 0)
            return;
        switch (codec_) {
        case audio_codec_mp3:
            encode_mp3(block_left, block_right, frame_pts);
            break;
        case audio_codec_mp2:
            encode_mp2(block_left, block_right, samples, frame_pts);
            break;
        case audio_codec_ac3:
            encode_ac3(block_left, block_right, samples, frame_pts);
            break;
        case audio_codec_opus:
            encode_opus(block_left, block_right, samples, frame_pts);
            break;
        default:
            // The length is in bytes per side: 2048 for a 1024-sample frame, 4096 for HE-AAC.
            aac_.feed_aac(group_, emit_aac_frame, frame_pts, block_left, block_right, int(frame_length));
            break;
        }
    }
}

void audio_encoder::encode_mp3(const int16_t* left, const int16_t* right, int64_t pts)
{
    if (!mp3_)
        return;
    int16_t block[2 * MP3_FRAME_SAMPLES];
    // The MP3 library gets the whole left side followed by the whole right side, not interleaved
    // samples as MP2 and Opus do.
    memcpy(block, left, MP3_FRAME_SAMPLES * 2);
    memcpy(block + MP3_FRAME_SAMPLES, right, MP3_FRAME_SAMPLES * 2);
    uint8_t out[packet_room];
    // Goes in as the room in out and comes back as the encoded length; 0 means there is nothing to
    // emit yet.
    uint16_t length = packet_room;
    if (mp3_library_encode(mp3_, block, out, &length) == 0 && length != 0)
        emit_mp3_frame(group_, out, length, pts);
}

void audio_encoder::encode_mp2(const int16_t* left, const int16_t* right, uint32_t samples, int64_t pts)
{
    // Also protects the array below, which holds exactly 2 * 1152 values.
    if (!mp2_ || uint32_t(mp2_frame_length_) != samples * 2)
        return;
    int16_t stereo[2 * 1152];
    interleave(left, right, samples, stereo);
    uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(stereo)};
    uint8_t out[packet_room];
    int length = encode_planes(mp2_, planes, 1, samples, out, packet_room);
    if (length > 0)
        emit_mp2_frame(group_, out, length, pts);
}

void audio_encoder::encode_ac3(const int16_t* left, const int16_t* right, uint32_t samples, int64_t pts)
{
    // The size test covers an open that failed before the planes were allocated.
    if (!ac3_ || uint32_t(ac3_frame_length_) != samples * 2 || ac3_left_.size() < samples * sizeof(float))
        return;
    const int16_t* sides[2] = {left, right};
    uint8_t* planes[2] = {ac3_left_.data(), ac3_right_.data()};
    for (int s = 0; s < 2; ++s) {
        if (ac3_converter_) {
            const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(sides[s])};
            uint8_t* out[1] = {planes[s]};
            // The output limit counts samples, so the plane's bytes are divided by the size of a
            // float.
            swr_convert(ac3_converter_, out, int(ac3_left_.size() / sizeof(float)), in, int(samples));
        } else {
            // Without the converter the samples are scaled by hand.
            float* out = reinterpret_cast<float*>(planes[s]);
            // Maps the 16-bit range to -1.0 up to just below 1.0: -32768 becomes -1.0 and 16384
            // becomes 0.5.
            for (uint32_t i = 0; i < samples; ++i)
                out[i] = sides[s][i] / 32768.0f;
        }
    }
    uint8_t out[ac3_packet_room];
    int length = encode_planes(ac3_, planes, 2, samples, out, ac3_packet_room);
    if (length > 0)
        emit_ac3_frame(group_, out, length, pts);
}

void audio_encoder::encode_opus(const int16_t* left, const int16_t* right, uint32_t samples, int64_t pts)
{
    // opus_frame_size_ counts samples, unlike the MP2 and AC-3 frame lengths, which count bytes
    // per side.
    if (!opus_ || uint32_t(opus_frame_size_) != samples || opus_samples_.size() < 2 * samples)
        return;
    interleave(left, right, samples, opus_samples_.data());
    uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(opus_samples_.data())};
    uint8_t out[packet_room];
    int length = encode_planes(opus_, planes, 1, samples, out, packet_room);
    if (length > 0)
        emit_opus_frame(group_, out, length, pts);
}

// *length is the room on entry and the header size on success. It returns -1 and writes nothing
// when the encoder is not an open Opus one, has no header, or the header does not fit.
int audio_encoder::opus_header(uint8_t* buffer, int* length) const
{
    if (codec_ != audio_codec_opus || !opus_ || !buffer || !length || !opus_->extradata ||
        *length < opus_->extradata_size)
        return -1;
    memcpy(buffer, opus_->extradata, size_t(opus_->extradata_size));
    *length = opus_->extradata_size;
    return *length;
}

namespace {

// The primary runs the group's configured codec. The secondary is opened as well, but gets samples
// only while secondary_fed is set.
struct group_audio_entry {
    audio_encoder primary;
    uint8_t secondary_fed = 0;
    audio_encoder secondary;
    int group = -1;
};

group_audio_entry* group_audio_encoders()
{
    // Built on the first call, so the encoder constructors, which register FFmpeg, do not run
    // during static initialisation.
    static group_audio_entry table[4];
    return table;
}

bool valid_group(int group) { return group >= 0 && group < 4; }

} // namespace

void open_group_encoder_pair(int group)
{
    if (!valid_group(group))
        return;
    group_audio_entry& e = group_audio_encoders()[group];
    const group_config& gc = g_group_config[group];
    // The settings are read only here, so later changes take effect after the group is closed and
    // opened again.
    const uint32_t capture_rate = gc.ai_samplerate;
    const uint32_t encoder_rate = gc.aenc_samplerate;
    const uint32_t bit_rate = gc.aenc_bitrate;
    const uint32_t codec = gc.aenc_codec;
    e.primary.open(group, capture_rate, encoder_rate, bit_rate, codec);
    uint32_t secondary_codec = codec;
    e.secondary_fed = 0;
    // FLV and RTMP outputs take only AAC and MP3: other codecs get an HE-AAC twin.
    if (codec == audio_codec_mp2 || codec == audio_codec_ac3 || codec == audio_codec_opus) {
        secondary_codec = audio_codec_he_aac;
        // Decided at open time too: without an FLV output the twin is opened but not fed, which
        // saves a second encoding.
        e.secondary_fed = g_system_config.flv_output_used ? 1 : 0;
    }
    e.secondary.open(group, capture_rate, encoder_rate, bit_rate, secondary_codec);
    e.group = group;
}

void open_audio_encoders()
{
    for (int g = 0; g < 4; ++g)
        open_group_encoder_pair(g);
}

void close_audio_encoders()
{
    for (int g = 0; g < 4; ++g)
        close_group_audio_encoders(g);
}

void open_group_audio_encoders(int group)
{
    open_group_encoder_pair(group);
}

void close_group_audio_encoders(int group)
{
    if (!valid_group(group))
        return;
    group_audio_entry& e = group_audio_encoders()[group];
    // Each close can wait for its own AAC worker, so the two waits may add up.
    e.primary.close();
    e.secondary.close();
}

int push_audio_pair(int group, const orla::shared_buffer& left, const orla::shared_buffer& right)
{
    if (!valid_group(group))
        return -1;
    group_audio_entry& e = group_audio_encoders()[group];
    // Both encoders read the same packets and convert them separately, as each keeps its own
    // converters, rings and tracker.
    int r = e.primary.write(left, right);
    if (e.secondary_fed)
        r = e.secondary.write(left, right);
    return r;
}

int get_opus_header(int group, uint8_t* buffer, int* length)
{
    if (!valid_group(group))
        return -1;
    // Only the primary can be Opus; an Opus group's secondary is HE-AAC.
    return group_audio_encoders()[group].primary.opus_header(buffer, length);
}

// The volume counts in tenths: 10 doubles the samples, -10 halves them and 0 leaves them as they
// are. An odd last byte is not touched.
void apply_pcm_gain(int16_t* samples, int byte_length, int volume)
{
    const int count = byte_length / 2;
    if (volume == 0)
        return;
    // A special case for full silence; the formula below would only divide by 6.
    if (volume == -50) {
        std::fill(samples, samples + count, int16_t(0));
        return;
    }
    if (volume > 0) {
        const float factor = 1.0f + float(volume) / 10.0f;
        for (int i = 0; i < count; ++i) {
            float v = std::trunc(samples[i] * factor);
            // Without the limit a loud sample would not fit 16 bits: 30000 at volume 5 is 45000
            // and becomes 32767.
            samples[i] = int16_t(std::clamp(v, -32768.0f, 32767.0f));
        }
        return;
    }
    // The divisor is above 1, so the results shrink and need no limit: -32768 at volume -10
    // becomes -16384.
    const float divisor = 1.0f + float(-volume) / 10.0f;
    for (int i = 0; i < count; ++i)
        samples[i] = int16_t(std::trunc(samples[i] / divisor));
}

unsigned mp3_close_count() { return mp3_closes.load(); }
