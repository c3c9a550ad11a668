// The software audio encoders against a real decoder: each codec's frames of a
// group, written to a file, are read back by ffprobe/ffmpeg with the expected
// codec, rate, channels and bit rate, and each side keeps its own tone.
#include "audio_test_support.h"

#include "core/settings.h"
#include "core/shared_buffer.h"
#include "media/aac_worker.h"
#include "media/audio_encoder.h"
#include "core/thread_registry.h"

#include <thread>

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// The two sides carry tones far enough apart to be told from each other after lossy coding. The
// midpoint, 1000 Hz, is in neither and serves as the quiet reference for mono output.
constexpr double left_hz = 500;
constexpr double right_hz = 1500;
// Starts well away from zero, so that time stamps counted from zero would fail the checks.
constexpr int64_t start_pts = 5000000;

// Counts the AAC worker's encode calls so the test can pace its input.
struct encode_counter {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    // Runs inside the AAC worker's encode hook while the test waits in wait_for, hence the lock
    // around the count.
    void hit()
    {
        std::lock_guard<std::mutex> lock(m);
        ++calls;
        cv.notify_all();
    }
    // Gives up after 20 seconds without reporting it; a stalled worker then shows in the later
    // checks on the frames. A count of zero or less returns at once.
    void wait(int n) { wait_for(n, std::chrono::seconds(20)); }
    void wait_for(int n, std::chrono::milliseconds longest)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, longest, [&] { return calls >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

// Wraps samples as one side's buffer, with the size in bytes at two per sample. EXPECT is used
// because ASSERT cannot return from a function with a result.
orla::shared_buffer block(int channel, const std::vector<int16_t>& samples, int64_t pts)
{
    orla::shared_buffer b;
    EXPECT_TRUE(b.buf->assign(samples.data(), uint32_t(samples.size() * 2)));
    b.channel = channel;
    b.type = 50;
    b.pts = pts;
    return b;
}

// Collects in a sink what push_audio_pair makes the encoders give out, with a hook that counts AAC
// encode calls. AAC is encoded on a worker, so tests pace their input by that count. Settings,
// sink and hook are process-wide, so a test configures its group before opening the encoders, and
// TearDown puts the hook back to none.
class Encoders : public ::testing::Test {
protected:
    void SetUp() override
    {
        default_config();
        // With this strategy frame time stamps are counted from the number of frames; one test
        // sets it to 0 to see the capture's stamps instead.
        g_system_config.av_sync_strategy = 1;
        counter = std::make_shared<encode_counter>();
        // The hook holds its own reference to the counter, so the counter lives as long as the
        // hook does, independent of the fixture.
        auto c = counter;
        aac_worker_set_encode_hook([c] { c->hit(); });
        sink_start();
    }
    void TearDown() override
    {
        // Encoders close before the sink stops and the hook goes, since closing may still encode
        // and give out frames.
        close_audio_encoders();
        sink_stop();
        aac_worker_set_encode_hook(nullptr);
    }

    // The input rate is fixed at 48 kHz, the rate push_tones generates; the rate argument sets
    // just the encoder's side.
    void configure(int group, uint32_t codec, uint32_t rate, uint32_t bit_rate)
    {
        g_group_config[group].aenc_codec = codec;
        g_group_config[group].ai_samplerate = 48000;
        g_group_config[group].aenc_samplerate = rate;
        g_group_config[group].aenc_bitrate = bit_rate;
    }

    // Pushes `blocks` 1024-sample pairs of the two tones, pacing the AAC worker.
    void push_tones(int group, uint32_t codec, int blocks)
    {
        const bool aac = codec == 0 || codec == 1 || codec == 2 || codec == 3;
        const int per_frame = int(codec_frame_samples(codec));
        for (int k = 0; k < blocks; ++k) {
            auto l = tone_block(left_hz, 48000, 1024, long(k) * 1024);
            auto r = tone_block(right_hz, 48000, 1024, long(k) * 1024);
            // Time of the block's first sample in microseconds: block 1 is at 21333 after the
            // start. The cast comes first because k * 1024 * 1000000 leaves the int range from k =
            // 3 on.
            const int64_t pts = start_pts + int64_t(k) * 1024 * 1000000 / 48000;
            push_audio_pair(group, block(2 * group, l, pts), block(2 * group + 1, r, pts));
            // Lets the worker fall about two frames behind, but no further. With 1024-sample
            // frames, after block k = 5 it waits for 6 - 2 = 4 calls. For the first blocks the
            // number is not positive and the wait ends at once.
            if (aac)
                counter->wait((k + 1) * 1024 / per_frame - 2);
        }
    }

    std::shared_ptr<encode_counter> counter;
};

// One codec setting and what ffprobe must find in its output. The field code selects the frames in
// the sink, and rate and channels are those of the probed stream, which for the HE-AAC rows differ
// from the input's.
struct codec_case {
    const char* name;
    uint32_t codec;
    uint32_t bit_rate;
    int code;
    const char* codec_name;
    int rate;
    int channels;
    long probed_bit_rate; // 0: not checked (variable)
};

// Names the case in test listings.
void PrintTo(const codec_case& c, std::ostream* os) { *os << c.name; }

class EncoderCodecs : public Encoders, public ::testing::WithParamInterface<codec_case> {};

// Writes Opus packets into an Ogg file with the encoder's own header.
void write_ogg_opus(const std::string& path, const std::vector<emitted_frame>& frames, const std::vector<uint8_t>& header)
{
    // The asserts in this helper leave the helper alone, not the calling test, which then fails on
    // the probe as well.
    AVFormatContext* oc = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "ogg", path.c_str()), 0);
    AVStream* st = avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_OPUS;
    st->codecpar->sample_rate = 48000;
    av_channel_layout_default(&st->codecpar->ch_layout, 2);
    // Must come from FFmpeg's allocator, as avformat_free_context frees it, and must have zeroed
    // padding behind the header.
    st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(st->codecpar->extradata, header.data(), header.size());
    st->codecpar->extradata_size = int(header.size());
    st->time_base = AVRational{1, 48000};
    ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(oc, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    for (size_t i = 0; i < frames.size(); ++i) {
        av_new_packet(pkt, int(frames[i].bytes.size()));
        memcpy(pkt->data, frames[i].bytes.data(), frames[i].bytes.size());
        // Each packet counts as 960 samples, 20 ms at 48 kHz, so packet 50 is stamped 48000, one
        // second.
        pkt->pts = pkt->dts = int64_t(i) * 960;
        pkt->duration = 960;
        pkt->stream_index = 0;
        // avformat_write_header may replace the time base asked for above, so the stamps are
        // converted to the one the stream has now.
        av_packet_rescale_ts(pkt, AVRational{1, 48000}, st->time_base);
        // This call takes over the packet's data and leaves the packet blank, which is why the
        // same one can be filled again in the next round.
        ASSERT_GE(av_interleaved_write_frame(oc, pkt), 0);
    }
    av_packet_free(&pkt);
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
}

TEST_P(EncoderCodecs, DecodeWithTheirToneOnEachSide)
{
    const codec_case& c = GetParam();
    configure(1, c.codec, 48000, c.bit_rate);
    open_group_audio_encoders(1);
    std::vector<uint8_t> opus_header(1024);
    // Goes in as the room in the buffer and comes back as the length of the header.
    int header_length = int(opus_header.size());
    if (c.codec == 10) {
        ASSERT_GT(get_opus_header(1, opus_header.data(), &header_length), 0);
        opus_header.resize(size_t(header_length));
        EXPECT_EQ(std::string(opus_header.begin(), opus_header.begin() + 8), "OpusHead");
    }
    push_tones(1, c.codec, 94); // two seconds
    // Closed before the sink is read, so that the worker's last frames are counted too.
    close_group_audio_encoders(1);

    auto frames = sink_frames(c.code, 1);
    ASSERT_GT(frames.size(), 10u);
    EXPECT_TRUE(sink_frames(-1, 0).empty() && sink_frames(-1, 2).empty());
    const std::string path = temp_path(std::string(c.name) + (c.codec == 10 ? ".ogg" : ".bin"));
    // Opus packets have no framing of their own and need the Ogg container. The other codecs'
    // frames are written one after another and must be readable as they stand.
    if (c.codec == 10)
        write_ogg_opus(path, frames, opus_header);
    else
        write_file(path, frames);

    probe_result p = probe_audio(path);
    EXPECT_EQ(p.codec, c.codec_name);
    EXPECT_EQ(p.sample_rate, c.rate);
    EXPECT_EQ(p.channels, c.channels);
    if (c.probed_bit_rate) {
        EXPECT_EQ(p.bit_rate, c.probed_bit_rate);
    }

    auto pcm = decode_audio(path, c.channels);
    // At least half a second must decode, out of the two seconds pushed.
    ASSERT_GT(pcm.size(), size_t(c.rate / 2 * c.channels));
    if (c.channels == 2) {
        EXPECT_EQ(strongest_tone(pcm, 2, 0, c.rate, {left_hz, right_hz}), left_hz);
        EXPECT_EQ(strongest_tone(pcm, 2, 1, c.rate, {left_hz, right_hz}), right_hz);
        // A factor of 100 in power is 20 dB, so the other side's tone may leak in slightly but not
        // be mixed in.
        EXPECT_GT(tone_power(pcm, 2, 0, c.rate, left_hz), 100 * tone_power(pcm, 2, 0, c.rate, right_hz));
    } else {
        // HE-AAC v2's mono core carries both sides.
        EXPECT_GT(tone_power(pcm, 1, 0, c.rate, left_hz), 100 * tone_power(pcm, 1, 0, c.rate, 1000));
        EXPECT_GT(tone_power(pcm, 1, 0, c.rate, right_hz), 100 * tone_power(pcm, 1, 0, c.rate, 1000));
    }
    unlink(path.c_str());
}

// The MPEG rows show how the bit rate is settled: 100000 is raised to 112000, the next one in the
// list, while 400000 lies above the list and MP3 ends up at 128000. The HE-AAC rows expect the
// core stream, at half of 48 kHz and, for v2, in mono. Codec 3 gives the same result as codec 0.
INSTANTIATE_TEST_SUITE_P(
    Codecs, EncoderCodecs,
    ::testing::Values(codec_case{"aac_lc", 0, 128000, 111, "aac", 48000, 2, 0},
                      codec_case{"he_aac_core", 1, 48000, 111, "aac", 24000, 2, 0},
                      codec_case{"he_aac_v2_core", 2, 32000, 111, "aac", 24000, 1, 0},
                      codec_case{"mp3_rounded_up", 4, 100000, 113, "mp3", 48000, 2, 112000},
                      codec_case{"mp3_out_of_range", 4, 400000, 113, "mp3", 48000, 2, 128000},
                      codec_case{"mp2_rounded_up", 6, 100000, 112, "mp2", 48000, 2, 112000},
                      codec_case{"ac3", 7, 192000, 114, "ac3", 48000, 2, 192000},
                      codec_case{"opus", 10, 128000, 115, "opus", 48000, 2, 0},
                      codec_case{"code_outside_table_as_aac_lc", 3, 128000, 111, "aac", 48000, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Encoders, FrameTimeStampsFollowTheFrameCount)
{
    configure(2, 6, 48000, 128000);
    open_group_audio_encoders(2);
    push_tones(2, 6, 40);
    auto frames = sink_frames(112, 2);
    ASSERT_GT(frames.size(), 20u);
    // The first frame completes with the second block; the tracker starts there.
    EXPECT_EQ(frames[0].pts, start_pts + 21333);
    // An MP2 frame of 1152 samples lasts 24 ms at 48 kHz, so frame k must be stamped exactly k *
    // 24000 us after the first, however the 1024-sample blocks fall.
    for (size_t k = 0; k < frames.size(); ++k)
        EXPECT_EQ(frames[k].pts, frames[0].pts + int64_t(k) * 1152 * 1000000 / 48000) << k;
}

TEST_F(Encoders, CaptureTimeStampsWithoutSyncStrategy)
{
    g_system_config.av_sync_strategy = 0;
    configure(2, 7, 48000, 128000);
    open_group_audio_encoders(2);
    // One write of 4096 samples completes two AC-3 frames: both carry its stamp.
    std::vector<int16_t> samples(4096, 100);
    // An AC-3 frame has 1536 samples, so 4096 complete two frames and leave 1024 waiting. That is
    // why exactly two frames are expected without closing the encoder.
    push_audio_pair(2, block(4, samples, 777000), block(5, samples, 777000));
    auto frames = sink_frames(114, 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].pts, 777000);
    EXPECT_EQ(frames[1].pts, 777000);
}

// Group 0 encodes MP2, code 112, in both rounds. A second encoder's AAC frames, code 111, may
// reach the sink in the round with flv_output_used set and not in the other.
TEST_F(Encoders, HeAacTwinFeedsFlvOnlyWhenUsed)
{
    for (uint32_t flv : {0u, 1u}) {
        sink_start();
        g_system_config.flv_output_used = flv;
        configure(0, 6, 48000, 128000);
        open_group_audio_encoders(0);
        // The codec given here affects the pacing alone, not what is encoded. Passing an AAC codec
        // while the twin gets no input would make every later block wait the full 20 seconds for
        // calls that do not come.
        push_tones(0, flv ? 1 : 6, 30); // paced by the HE-AAC twin when it is fed
        close_group_audio_encoders(0);
        EXPECT_FALSE(sink_frames(112, 0).empty());
        EXPECT_EQ(!sink_frames(111, 0).empty(), flv == 1) << "flv_output_used " << flv;
    }
}

TEST_F(Encoders, UnsupportedRatesPrintAndStaySilent)
{
    struct bad_case {
        uint32_t codec, rate, bit_rate;
        const char* message;
    };
    // Three rows fail on a sample rate, the MP2 row on its bit rate: 40000 at 48 kHz.
    for (const bad_case& b : {bad_case{4, 22050, 128000, "mp3 encoder open failed\n"},
                              bad_case{6, 48000, 40000, "mp2 encoder open failed\n"},
                              bad_case{7, 22050, 128000, "ac3 encoder open failed\n"},
                              bad_case{10, 44100, 128000, "opus encoder open failed\n"}}) {
        sink_start();
        configure(3, b.codec, b.rate, b.bit_rate);
        fflush(stdout);
        testing::internal::CaptureStdout();
        open_group_audio_encoders(3);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(b.message), std::string::npos) << out;
        // Twelve blocks are 12288 samples, several frames' worth for each of these codecs. An
        // encoder that failed to open must take them, and the close after them, without giving
        // anything out.
        push_tones(3, b.codec, 12);
        close_group_audio_encoders(3);
        EXPECT_TRUE(sink_frames(-1, 3).empty()) << b.message;
    }
}

// A rate followed from the input (any rate the input key takes) is brought by
// validation to one the codec's encoders open with: every codec then encodes.
TEST_F(Encoders, RatesFollowedFromTheInputOpenEveryCodec)
{
    struct codec_rate {
        uint32_t codec, bit_rate;
        int code;
    };
    for (const codec_rate& c : {codec_rate{0, 128000, 111}, codec_rate{1, 48000, 111}, codec_rate{2, 32000, 111},
                                codec_rate{4, 128000, 113}, codec_rate{6, 128000, 112}, codec_rate{7, 192000, 114},
                                codec_rate{10, 128000, 115}}) {
        // The input key's bounds, rates between two that the encoders take (on either
        // side of their middle), and rates they take.
        for (uint32_t input : {8000u, 17104u, 22050u, 23025u, 38050u, 46050u, 48000u}) {
            SCOPED_TRACE("codec " + std::to_string(c.codec) + " input " + std::to_string(input));
            sink_start();
            // Each round starts from the defaults again, so that a rate settled by validation for
            // one codec cannot carry over to the next. This also drops the sync strategy chosen in
            // SetUp.
            default_config();
            group_config& g = g_group_config[3];
            g.aenc_codec = c.codec;
            g.aenc_bitrate = c.bit_rate;
            g.aenc_samplerate_same_as_input = 1;
            g.ai_samplerate = input;
            // Derives aenc_samplerate from the input rate because the flag above is set. The input
            // rate itself must come through unchanged, as checked next.
            validate_config();
            EXPECT_EQ(g.ai_samplerate, input);
            fflush(stdout);
            testing::internal::CaptureStdout();
            open_group_audio_encoders(3);
            // Blocks until the encoder hands out frames (at most two seconds of input),
            // each waiting for the AAC worker to take the frames it completes.
            for (int k = 0; k < 100 && sink_frames(c.code, 3).empty(); ++k) {
                auto l = tone_block(left_hz, int(input), 1024, long(k) * 1024);
                auto r = tone_block(right_hz, int(input), 1024, long(k) * 1024);
                const int64_t pts = start_pts + int64_t(k) * 1024 * 1000000 / input;
                // Read before the push: the worker may encode the block before the wait begins,
                // and a count taken afterwards would already include that call.
                const int calls = counter->count();
                push_audio_pair(3, block(6, l, pts), block(7, r, pts));
                // Not every block completes an AAC frame, so this wait is short and its running
                // out is normal.
                if (c.code == 111) counter->wait_for(calls + 1, std::chrono::milliseconds(200));
            }
            close_group_audio_encoders(3);
            fflush(stdout);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_FALSE(sink_frames(c.code, 3).empty()) << "aenc_samplerate " << g.aenc_samplerate << "\n" << out;
            EXPECT_EQ(out.find("invalid samplerate"), std::string::npos) << out;
            EXPECT_EQ(out.find("open failed"), std::string::npos) << out;
        }
    }
}

// Group 0 runs Opus and group 1 AAC. The header is refused for a group with another codec, for
// group number 7, and for a buffer with too little room.
TEST_F(Encoders, OpusHeaderOnlyForOpusWithRoom)
{
    configure(0, 10, 48000, 96000);
    configure(1, 0, 48000, 128000);
    open_group_audio_encoders(0);
    open_group_audio_encoders(1);
    uint8_t buffer[1024];
    int length = sizeof buffer;
    EXPECT_EQ(get_opus_header(1, buffer, &length), -1);
    EXPECT_EQ(get_opus_header(7, buffer, &length), -1);
    int short_length = 10;
    memset(buffer, 0xEE, sizeof buffer);
    // Ten bytes cannot hold the 19-byte header. The 0xEE filling shows that the refused call did
    // not write to the start of the buffer.
    EXPECT_EQ(get_opus_header(0, buffer, &short_length), -1);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(get_opus_header(0, buffer, &length), 19);
    EXPECT_EQ(length, 19);
}

// The counter runs for the whole process, so the difference is checked. Group 0 adds two on its
// first close and none on its second; group 1, which never opened, adds none.
TEST_F(Encoders, Mp3ClosesAreCountedOnlyWhenOpen)
{
    configure(0, 4, 48000, 128000);
    configure(1, 4, 22050, 128000); // fails to open
    const unsigned before = mp3_close_count();
    open_group_audio_encoders(0);
    open_group_audio_encoders(1);
    close_group_audio_encoders(0);
    close_group_audio_encoders(1);
    close_group_audio_encoders(0);
    EXPECT_EQ(mp3_close_count(), before + 2); // primary and twin of group 0
}

// The table shows a factor of 1 + volume / 10 upwards and division by 1 + |volume| / 10 downwards.
// Volume 5 turns 3 into 4.5, cut to 4; volume -25 divides 3500 by 3.5 to give 1000. Results are
// clamped to the 16-bit range and cut towards zero, so -1001 halves to -500. At -50 the output is
// silence, even for -32768.
TEST(Gain, ScalesSaturatesAndMutes)
{
    struct gain_case {
        int volume;
        std::vector<int16_t> in, out;
    };
    const std::vector<gain_case> cases = {
        {0, {1000, -7}, {1000, -7}},
        {10, {1000, -1000, 20000, -20000, 32767}, {2000, -2000, 32767, -32768, 32767}},
        {5, {1000, 3}, {1500, 4}},
        {50, {5000, -6000}, {30000, -32768}},
        {-10, {1001, -1001, 1}, {500, -500, 0}},
        {-25, {3500}, {1000}},
        {-50, {1000, -32768}, {0, 0}},
    };
    for (const auto& c : cases) {
        auto samples = c.in;
        // The length is passed in bytes, not samples.
        apply_pcm_gain(samples.data(), int(samples.size() * 2), c.volume);
        EXPECT_EQ(samples, c.out) << "volume " << c.volume;
    }
}

// The rate counts in whole thousands and then goes up to the next list entry: 128500 counts as 128
// and stays at 128000, while 129000 goes up to 160000. Rates outside the list's range, such as
// 20000 and 321000, come back unchanged.
TEST(BitRates, RoundedToTheMpegList)
{
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {100000, 112000}, {128000, 128000}, {128500, 128000}, {129000, 160000}, {33000, 40000},
        {20000, 20000},   {400000, 400000}, {320000, 320000}, {321000, 321000}};
    for (const auto& c : cases)
        EXPECT_EQ(round_mpeg_bit_rate(c.first), c.second) << c.first;
}

} // namespace

namespace {

// Counts running AAC workers by their name in the thread report. Searching on from at + 1 steps
// past the match just found.
size_t aacenc_threads()
{
    const std::string xml = thread_report_xml();
    size_t n = 0;
    for (size_t at = xml.find("<name>aacenc</name>"); at != std::string::npos;
         at = xml.find("<name>aacenc</name>", at + 1))
        ++n;
    return n;
}

// Waits (bounded) for the workers to register or leave.
size_t settle_threads(size_t want)
{
    // Polls for at least five seconds at most rounds, since a worker registers some time after the
    // open call. The count found is returned even when it is not the wanted one, so the caller's
    // check prints it.
    for (int i = 0; i < 5000 && aacenc_threads() != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return aacenc_threads();
}

// AAC codecs need two workers, one for the group's encoder and one for its twin. MP2 and Opus have
// just the AAC twin, and MP3 has none, its twin being MP3 too. The second turn proves that a
// closed group opens again with the same number.
TEST_F(Encoders, AacencThreadsPerTurnByCodec)
{
    const std::vector<std::pair<uint32_t, size_t>> cases = {{0, 2}, {2, 2}, {6, 1}, {10, 1}, {4, 0}};
    for (const auto& c : cases) {
        configure(1, c.first, 48000, 128000);
        for (int turn = 0; turn < 2; ++turn) {
            open_group_audio_encoders(1);
            EXPECT_EQ(settle_threads(c.second), c.second) << "codec " << c.first;
            close_group_audio_encoders(1);
            // Read without settling, as the workers must already have left the report when close
            // returns.
            EXPECT_EQ(aacenc_threads(), 0u) << "codec " << c.first;
        }
    }
}

} // namespace
