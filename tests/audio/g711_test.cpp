// G.711 tables against FFmpeg's own A-law and mu-law encoders, and the G.711
// path's blocks: size, rate, alignment, law switch and time stamps.
#include "audio_test_support.h"

#include "core/settings.h"
#include "media/audio_pairing.h"
#include "media/g711.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

// Index i holds i - 32768, so index 0 is the lowest sample and silence sits at 32768.
std::vector<int16_t> all_samples()
{
    std::vector<int16_t> s(65536);
    for (int i = 0; i < 65536; ++i)
        s[size_t(i)] = int16_t(i - 32768);
    return s;
}

// Codes every sample with FFmpeg's encoder of the given id.
std::vector<uint8_t> ffmpeg_code(AVCodecID id, const std::vector<int16_t>& samples)
{
    const AVCodec* codec = avcodec_find_encoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->sample_rate = 8000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->nb_samples = int(samples.size());
    frame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    // The buffer is sized from the sample count, format and layout, so all three must be set
    // before this call.
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    memcpy(frame->data[0], samples.data(), samples.size() * 2);
    AVPacket* pkt = av_packet_alloc();
    std::vector<uint8_t> out;
    EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
    // PCM coders hold nothing back, so the packets are complete without a flush.
    while (avcodec_receive_packet(ctx, pkt) == 0) {
        out.insert(out.end(), pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

class G711 : public ::testing::Test {
protected:
    // The coding tables are shared by the tests, so one call ahead of the suite is enough.
    static void SetUpTestSuite() { g711_init(); }
    void SetUp() override
    {
        default_config();
        sink_start();
    }
    void TearDown() override { sink_stop(); }
};

TEST_F(G711, TablesMatchFfmpegForEverySample)
{
    const auto samples = all_samples();
    std::vector<uint8_t> alaw(samples.size()), ulaw(samples.size());
    // The length argument counts bytes, hence twice the 65536 samples, while the output takes one
    // byte per sample.
    pcm_to_alaw(samples.data(), int(samples.size() * 2), alaw.data());
    pcm_to_ulaw(samples.data(), int(samples.size() * 2), ulaw.data());
    EXPECT_EQ(alaw, ffmpeg_code(AV_CODEC_ID_PCM_ALAW, samples));
    EXPECT_EQ(ulaw, ffmpeg_code(AV_CODEC_ID_PCM_MULAW, samples));
    // Points fixed by the standard.
    EXPECT_EQ(alaw[32768], 0xD5);
    EXPECT_EQ(ulaw[32768], 0xFF);
    EXPECT_EQ(alaw[0], alaw[4]); // -32768 uses entry 0, a copy of entry 1
}

TEST_F(G711, DecodersInvertTheCodes)
{
    std::vector<int16_t> pcm(256);
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i)
        codes[size_t(i)] = uint8_t(i);
    alaw_bytes_to_pcm(codes.data(), 256, pcm.data());
    // Each A-law code is decoded and coded again; getting the same code back shows that the
    // decoded value falls in that code's own interval. The block decoder must also agree with the
    // one-value function.
    for (int i = 0; i < 256; ++i) {
        uint8_t back;
        pcm_to_alaw(&pcm[size_t(i)], 2, &back);
        EXPECT_EQ(back, i) << "A-law code " << i;
        EXPECT_EQ(pcm[size_t(i)], alaw2linear(uint8_t(i)));
        const int16_t mu = int16_t(mulaw_to_linear(uint8_t(i)));
        pcm_to_ulaw(&mu, 2, &back);
        // 0x7F and 0xFF both decode to 0; the table gives 0xFF.
        EXPECT_EQ(back, i == 0x7F ? 0xFF : i) << "mu-law code " << i;
    }
}

// A GB28181 call carries A-law: mu-law blocks are recoded, each code to the
// A-law code whose value lies nearest its own.
TEST_F(G711, MulawRecodesToTheNearestAlaw)
{
    std::vector<uint8_t> codes(256), recoded(256);
    for (int i = 0; i < 256; ++i)
        codes[size_t(i)] = uint8_t(i);
    ulaw_bytes_to_alaw(codes.data(), 256, recoded.data());
    for (int u = 0; u < 256; ++u) {
        const int value = mulaw_to_linear(uint8_t(u));
        // Starts above the largest distance two 16-bit values can have, 65535.
        int nearest = 1 << 20;
        for (int a = 0; a < 256; ++a)
            nearest = std::min(nearest, std::abs(alaw2linear(uint8_t(a)) - value));
        // The recoded value may lie up to 4 further off than the best A-law value, which leaves
        // room for a near tie.
        EXPECT_LE(std::abs(alaw2linear(recoded[size_t(u)]) - value), nearest + 4) << "mu-law code " << u;
    }
    // In place, as the output manager may use it.
    ulaw_bytes_to_alaw(codes.data(), 256, codes.data());
    EXPECT_EQ(codes, recoded);
}

// A nonzero g711_8k makes the path run at 8000 whatever the encoder rate; otherwise the encoder
// rate counts. One coded sample is one byte, so twenty milliseconds are rate / 50 bytes, rounded
// down: 11025 / 50 = 220.5 gives 220.
struct path_case {
    const char* name;
    uint32_t g711_8k;
    uint32_t capture_rate;
    uint32_t encoder_rate;
    uint32_t expected_rate;
    size_t expected_bytes;
};

// Names the case in test listings.
void PrintTo(const path_case& c, std::ostream* os) { *os << c.name; }

class G711Path : public G711, public ::testing::WithParamInterface<path_case> {};

// The G.711 bytes the path must produce for a sample-held input.
std::vector<uint8_t> expected_alaw(const std::vector<std::vector<int16_t>>& blocks, uint32_t in, uint32_t out)
{
    // One converter runs across all blocks because its phase carries over; a fresh one for each
    // block could change the sample count at every start.
    rate_converter c;
    rate_converter_init(c, in, out);
    std::vector<int16_t> all;
    std::vector<int16_t> tmp(16384);
    for (const auto& b : blocks) {
        int n = rate_converter_convert(c, b.data(), int(b.size()), tmp.data(), int(tmp.size()));
        all.insert(all.end(), tmp.begin(), tmp.begin() + n);
    }
    std::vector<uint8_t> coded(all.size());
    pcm_to_alaw(all.data(), int(all.size() * 2), coded.data());
    return coded;
}

TEST_P(G711Path, BlocksOfTwentyMilliseconds)
{
    const path_case& c = GetParam();
    g_group_config[1].rtsp_g711_8k = c.g711_8k;
    g_group_config[1].rtsp_g711_mu = 0;
    g711_channel_init(1, c.capture_rate, c.encoder_rate);

    std::vector<std::vector<int16_t>> blocks;
    const int64_t start = 1000000000;
    for (int k = 0; k < 40; ++k) {
        blocks.push_back(tone_block(1000, int(c.capture_rate), 1024, long(k) * 1024));
        const int64_t pts = start + int64_t(k) * 1024 * 1000000 / c.capture_rate;
        encode_g711_audio(1, blocks.back().data(), 2048, pts);
        // The first 1024 samples become 171 at 8 kHz, enough for one block of 160 with 11 left
        // over.
        if (k == 0 && c.g711_8k) {
            EXPECT_EQ(sink_frames(110).size(), 1u) << "342 bytes after the first block: one block out";
        }
    }
    auto frames = sink_frames(110, 1);
    ASSERT_FALSE(frames.empty());
    std::vector<uint8_t> all;
    // The expected stamp is computed from the first one, multiplying before dividing, so rounding
    // does not add up. At 11025 a block lasts 19954.6 microseconds: block 1 lies 19954 after the
    // first and block 2 39909.
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].bytes.size(), c.expected_bytes);
        EXPECT_EQ(frames[i].rate, int(c.expected_rate));
        // Evenly spaced from the first block's capture time.
        EXPECT_EQ(frames[i].pts, frames[0].pts + int64_t(i) * int64_t(c.expected_bytes) * 1000000 / c.expected_rate);
        all.insert(all.end(), frames[i].bytes.begin(), frames[i].bytes.end());
    }
    EXPECT_EQ(frames[0].pts, start);
    // Whole samples only: the concatenated blocks are the coded converted stream.
    auto expected = expected_alaw(blocks, c.capture_rate, c.expected_rate);
    // The path may still hold samples that do not fill a block, so its output is a prefix of the
    // expected stream, and the last check keeps the shortfall below one block. At 8 kHz some 6827
    // samples fill 42 blocks of 160 and leave a remainder.
    ASSERT_LE(all.size(), expected.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), expected.begin()));
    EXPECT_GT(all.size() + c.expected_bytes, expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rates, G711Path,
    ::testing::Values(path_case{"at8k", 1, 48000, 48000, 8000, 160},
                      path_case{"at48k", 0, 48000, 48000, 48000, 960},
                      path_case{"at11025", 0, 44100, 11025, 11025, 220},
                      path_case{"at22050", 0, 48000, 22050, 22050, 441}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(G711, LawSwitchTakesEffectAtTheNextBlock)
{
    g_group_config[2].rtsp_g711_8k = 1;
    g_group_config[2].rtsp_g711_mu = 0;
    g711_channel_init(2, 8000, 48000);
    std::vector<int16_t> block(160, 1000); // one 20-ms block at 8 kHz, constant
    // The rates are equal, so the first call yields 159 samples and no block. The second brings
    // the total to 319: one A-law block goes out and 159 samples wait. The third completes the
    // next block after the switch.
    encode_g711_audio(2, block.data(), 320, 1000000);
    encode_g711_audio(2, block.data(), 320, 1020000);
    g_group_config[2].rtsp_g711_mu = 1;
    encode_g711_audio(2, block.data(), 320, 1040000);
    auto frames = sink_frames(110, 2);
    ASSERT_EQ(frames.size(), 2u); // the first block lags one sample behind
    // The input is constant, so one sample coded under each law is enough to tell which law a
    // block ended with.
    uint8_t a, u;
    pcm_to_alaw(&block[0], 2, &a);
    pcm_to_ulaw(&block[0], 2, &u);
    EXPECT_EQ(frames[0].bytes.back(), a);
    EXPECT_EQ(frames[1].bytes.back(), u);
}

} // namespace
