// The AAC worker: the configuration check's table, a worker per turn registered
// as "aacenc", the bound on waiting blocks, idle waiting, and a worker that
// outlives its join while the next one runs.
#include "core/thread_registry.h"
#include "media/aac_worker.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace {

// One row of the table: the configuration put in, then the return value, the fields as they must
// stand afterwards and the exact text printed. Bits and input channels have no expected column,
// since they end as 16 and 2 in each row. The name becomes part of the test's name, so it has to
// be unique and made of letters, digits and underscores.
struct check_case {
    const char* name;
    int32_t format, rate, bit_rate, bits, channels_in, channels_out;
    int32_t result, expect_format, expect_bit_rate, expect_channels_out;
    const char* message;
};

// Names the case in test listings.
void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

class CheckConfig : public ::testing::TestWithParam<check_case> {};

TEST_P(CheckConfig, RepairsOrRefuses)
{
    const check_case& c = GetParam();
    AACENC_CONFIG config;
    config.coderFormat = c.format;
    config.sampleRate = c.rate;
    config.bitRate = c.bit_rate;
    config.bitsPerSample = int16_t(c.bits);
    config.nChannelsIn = int16_t(c.channels_in);
    config.nChannelsOut = int16_t(c.channels_out);
    // Text still buffered from earlier prints would otherwise be flushed into the capture and
    // spoil the exact comparison.
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(aacenc_check_config(&config), c.result);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.message);
    EXPECT_EQ(config.coderFormat, c.expect_format);
    EXPECT_EQ(config.bitRate, c.expect_bit_rate);
    EXPECT_EQ(config.nChannelsOut, c.expect_channels_out);
    EXPECT_EQ(config.bitsPerSample, 16);
    EXPECT_EQ(config.nChannelsIn, 2);
}

// Negative as an int32_t, because the top bit is set; the failed-open test expects it printed in
// that signed form.
const int32_t bad_rate = int32_t(0xA0178003);

// A wrong value is mostly repaired and the result is still 0: HE at 48000 Hz with 128000 bit/s
// drops to 48000. An unsupported sample rate is refused instead, and the bit rate then stays as
// given (64000 in the 8000 Hz row). One call can repair several fields, printing one line for
// each: the last row turns format 5 into 0 and also corrects bits and channels.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckConfig,
    ::testing::Values(
        check_case{"lc_48k_low_rate_silently_raised", 0, 48000, 32000, 16, 2, 2, 0, 0, 128000, 2, ""},
        check_case{"lc_44k_too_high", 0, 44100, 400000, 16, 2, 2, 0, 0, 128000, 2,
                   "AACLC 44100 Hz bitRate(400000) should not be 32000 ~ 320000\n"},
        check_case{"lc_22k", 0, 22050, 200000, 16, 2, 2, 0, 0, 64000, 2,
                   "AACLC 22025 Hz bitRate(200000) should not be 16000 ~ 128000\n"},
        check_case{"lc_8k_refused", 0, 8000, 64000, 16, 2, 2, bad_rate, 0, 64000, 2,
                   "AACLC invalid samplerate(8000) should be 16000~48000\n"},
        check_case{"he_48k_128k", 1, 48000, 128000, 16, 2, 2, 0, 1, 48000, 2,
                   "EAAC 48000 Hz bitRate(128000) should be 24000 ~ 51000\n"},
        check_case{"he_22k_refused", 1, 22050, 48000, 16, 2, 2, bad_rate, 1, 48000, 2,
                   "EAAC invalid samplerate(22050) should be 32000/44100/48000\n"},
        check_case{"he_v2_mono_forced", 2, 48000, 64000, 16, 2, 2, 0, 2, 32000, 1,
                   "EAACPLUS nChannelsOut(2) should be 1\nEAACPLUS 48000 Hz bitRate(64000) should  be 12000 ~ 35000\n"},
        check_case{"he_v2_32k_ok", 2, 32000, 16000, 16, 2, 1, 0, 2, 16000, 1, ""},
        check_case{"bad_format_bits_channels", 5, 48000, 128000, 24, 1, 1, 0, 0, 128000, 2,
                   "aacenc coderFormat(5) invalid\naacenc bitsPerSample(24) should be 16\n"
                   "aacenc ChannelsIn(1) should be 2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckConfig, MissingConfiguration)
{
    EXPECT_EQ(aacenc_check_config(nullptr), int32_t(0xA0178006));
}

// Counts encode calls and can hold the worker inside one.
struct encode_gate {
    // Guards the three fields below, which the worker thread uses through the encode hook while
    // the test thread waits on them.
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool hold_first = false;
    bool released = false;

    // Runs on the worker thread. The count rises before the hold, so wait_calls(1) returns while
    // the worker is still stuck inside its first call. A count of n therefore means that the nth
    // encode has begun, not that it has finished.
    void on_encode()
    {
        std::unique_lock<std::mutex> lock(m);
        ++calls;
        cv.notify_all();
        // Only the very first call across all workers sharing the gate is held; a second worker
        // started meanwhile passes freely.
        if (hold_first && calls == 1)
            cv.wait(lock, [&] { return released; });
    }
    // Takes "at least n", as the worker may already have gone further, and gives up after 20
    // seconds so that a stuck worker fails the test instead of hanging it.
    void wait_calls(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; }));
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        // Stays set, so a release that comes before the first encode also lets that encode
        // through.
        released = true;
        cv.notify_all();
    }
};

// Global because the callback gets no context pointer of the test's own. SetUp empties it before
// each test.
std::vector<std::pair<int64_t, std::vector<uint8_t>>> frames_out;

void collect(int group, const uint8_t* data, int length, int64_t pts)
{
    // Copies the bytes, so the frames stay readable after the worker's buffers have been reused.
    frames_out.push_back({pts, std::vector<uint8_t>(data, data + length)});
}

// Finds the live workers by picking the entries named aacenc out of the thread report's XML. The
// pattern relies on name, pid and tid following one another with CRLF line ends.
std::vector<int32_t> aacenc_tids()
{
    std::vector<int32_t> tids;
    const std::string xml = thread_report_xml();
    std::regex re("<name>aacenc</name>\r\n<pid>\\d+</pid>\r\n<tid>(\\d+)</tid>");
    for (std::sregex_iterator it(xml.begin(), xml.end(), re), end; it != end; ++it)
        tids.push_back(std::stoi((*it)[1]));
    return tids;
}

// Waits (bounded) until `n` workers are registered.
bool wait_workers(size_t n)
{
    // Up to 5000 polls, 1 ms or a little more apart, so it gives up after five seconds or somewhat
    // later.
    for (int i = 0; i < 5000; ++i) {
        if (aacenc_tids().size() == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class Worker : public ::testing::Test {
protected:
    void SetUp() override
    {
        gate = std::make_shared<encode_gate>();
        // The hook holds its own reference, so the gate does not depend on the fixture's member
        // while the hook exists.
        auto g = gate;
        aac_worker_set_encode_hook([g] { g->on_encode(); });
        frames_out.clear();
    }
    void TearDown() override
    {
        // Comes first: a worker held in its encode could not end, and the wait for zero workers
        // below would run out. The join limit is put back for the tests that follow.
        gate->release();
        aac_worker_set_encode_hook(nullptr);
        aac_worker_set_join_limit_ms(5000);
        EXPECT_TRUE(wait_workers(0));
    }

    // 1024 samples of two bytes make the 2048 bytes passed to feed_aac for each channel.
    std::vector<int16_t> left = std::vector<int16_t>(1024, 1000);
    std::vector<int16_t> right = std::vector<int16_t>(1024, -1000);
    std::shared_ptr<encode_gate> gate;
};

TEST_F(Worker, EachTurnStartsAndStopsOneAacencThread)
{
    audio_enc_thread<aacenc> worker;
    for (int turn = 0; turn < 2; ++turn) {
        worker.start_thread(128000, 48000, 0);
        ASSERT_EQ(worker.feed_aac(0, collect, 1000, left.data(), right.data(), 2048), 0);
        // The gate counts on across turns, so the second turn waits for call 2. Waiting also makes
        // sure the thread is running before the registry is read.
        gate->wait_calls(turn + 1);
        EXPECT_EQ(aacenc_tids().size(), 1u) << "turn " << turn;
        worker.stop_thread();
        EXPECT_EQ(aacenc_tids().size(), 0u) << "turn " << turn;
    }
}

TEST_F(Worker, FramesComeOutInOrderOnLaterFeeds)
{
    audio_enc_thread<aacenc> worker;
    worker.start_thread(128000, 48000, 0);
    const int blocks = 12;
    for (int k = 0; k < blocks; ++k) {
        ASSERT_EQ(worker.feed_aac(0, collect, 1000 + k, left.data(), right.data(), 2048), 0);
        if (k == 0) {
            EXPECT_TRUE(frames_out.empty()) << "the first feed finds no finished frame";
        }
        // Waits until the worker has begun block k, so that the blocks are taken one at a time and
        // none is dropped for a full queue.
        gate->wait_calls(k + 1);
    }
    // Once the worker starts on the next block, the last one is finished.
    worker.feed_aac(0, collect, 2000, left.data(), right.data(), 2048);
    // Call 13 has begun, so block 1011 is done, and the feed stamped 2001 can hand on its frame.
    gate->wait_calls(blocks + 1);
    worker.feed_aac(0, collect, 2001, left.data(), right.data(), 2048);
    worker.stop_thread();
    // One frame of look-ahead: every block but the first gave a frame, with the
    // time stamp of the block that completed it.
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> frames;
    // Leaves out the two draining feeds: whether the frame of block 2000 is finished in time
    // depends on the worker's speed. What remains is eleven frames, stamped 1001 to 1011.
    for (const auto& f : frames_out)
        if (f.first < 2000)
            frames.push_back(f);
    ASSERT_EQ(frames.size(), size_t(blocks - 1));
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].first, int64_t(1001 + i));
        ASSERT_GE(frames[i].second.size(), 7u);
        EXPECT_EQ(frames[i].second[0], 0xFF);
        // An ADTS header starts with twelve one bits. The mask checks the last four of them and
        // the two layer bits, which are zero, and ignores the version and CRC bits.
        EXPECT_EQ(frames[i].second[1] & 0xF6, 0xF0);
        // The 13-bit frame length, header included, is spread over three bytes: two bits, eight
        // bits, three bits. For a frame of 300 bytes, byte 4 is 37 and the top of byte 5 is 4: 37
        // * 8 + 4 = 300.
        const size_t adts_length =
            ((frames[i].second[3] & 3u) << 11) | (frames[i].second[4] << 3) | (frames[i].second[5] >> 5);
        EXPECT_EQ(adts_length, frames[i].second.size());
    }
}

TEST_F(Worker, FiftyOneWaitingBlocksDropTheNext)
{
    // Set before the worker starts, since the worker reads it at its first encode.
    gate->hold_first = true;
    audio_enc_thread<aacenc> worker;
    worker.start_thread(128000, 48000, 0);
    ASSERT_EQ(worker.feed_aac(0, collect, 0, left.data(), right.data(), 2048), 0);
    gate->wait_calls(1); // the worker holds block 0 inside the encoder
    // Block 0 has left the queue, so these 51 are all waiting. The bound lets the 51st in and
    // turns the next one away with -1.
    for (int k = 1; k <= 51; ++k)
        ASSERT_EQ(worker.feed_aac(0, collect, k, left.data(), right.data(), 2048), 0) << k;
    EXPECT_EQ(worker.feed_aac(0, collect, 52, left.data(), right.data(), 2048), -1);
    EXPECT_TRUE(frames_out.empty());
    // Needed before stop_thread, which would otherwise wait for a worker that cannot leave its
    // encode.
    gate->release();
    worker.stop_thread();
}

TEST_F(Worker, ABacklogLeavesOnlyAFewBuffersKeptForReuse)
{
    gate->hold_first = true;
    audio_enc_thread<aacenc> worker;
    worker.start_thread(128000, 48000, 0);
    ASSERT_EQ(worker.feed_aac(0, collect, 0, left.data(), right.data(), 2048), 0);
    gate->wait_calls(1);
    for (int k = 1; k <= 51; ++k)
        ASSERT_EQ(worker.feed_aac(0, collect, k, left.data(), right.data(), 2048), 0) << k;
    gate->release();
    // Block 0 and the 51 that waited behind it.
    gate->wait_calls(52); // the whole backlog encoded
    // The next feeds hand on the finished frames and give their buffers back.
    for (int k = 52; k < 60; ++k) {
        ASSERT_EQ(worker.feed_aac(0, collect, k, left.data(), right.data(), 2048), 0) << k;
        gate->wait_calls(k + 1);
    }
    ASSERT_EQ(worker.feed_aac(0, collect, 60, left.data(), right.data(), 2048), 0);
    // The backlog's frames have all passed through, yet at most 8 buffers may remain: the spare
    // ones must be freed, not kept at the size of the worst backlog.
    EXPECT_GE(frames_out.size(), 51u);
    EXPECT_LE(worker.kept_buffers(), 8u);
    worker.stop_thread();
}

TEST_F(Worker, BlocksOfTheWrongSizeAreRefused)
{
    audio_enc_thread<aacenc> worker;
    EXPECT_EQ(worker.feed_aac(0, collect, 0, left.data(), right.data(), 2048), -1) << "no worker started";
    worker.start_thread(128000, 48000, 0);
    std::vector<int16_t> big(10000);
    // 10000 samples are 20000 bytes, so the stated length matches the vectors and the refusal is
    // due to size alone.
    EXPECT_EQ(worker.feed_aac(0, collect, 0, big.data(), big.data(), 20000), -1) << "beyond the buffer room";
    worker.stop_thread();
}

TEST_F(Worker, FailedOpenEndsTheThreadWithItsMessage)
{
    audio_enc_thread<aacenc> worker;
    fflush(stdout);
    testing::internal::CaptureStdout();
    // Format 1 does not support 22050 Hz, so the open fails on the worker thread. stop_thread
    // waits for that thread, which puts both messages in the capture before it is read.
    worker.start_thread(48000, 22050, 1);
    worker.stop_thread();
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("EAAC invalid samplerate(22050) should be 32000/44100/48000\n"), std::string::npos);
    const std::string open_failed = "enc_thread_loop m_aenc.open " + std::to_string(bad_rate) + "\n";
    EXPECT_NE(out.find(open_failed), std::string::npos) << out;
}

// Reads how often a thread of this process has gone to sleep by itself. Matching at position 0
// keeps the nonvoluntary line out, and 24 is the length of the prefix. Returns -1 if the thread or
// the line is not found, which the caller checks.
int voluntary_switches(int32_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stoi(line.substr(24));
    return -1;
}

TEST_F(Worker, IdleWorkersSleepOnACondition)
{
    audio_enc_thread<aacenc> worker;
    worker.start_thread(128000, 48000, 0);
    worker.feed_aac(0, collect, 0, left.data(), right.data(), 2048);
    gate->wait_calls(1);
    auto tids = aacenc_tids();
    ASSERT_EQ(tids.size(), 1u);
    // A polling worker would wake thousands of times in this interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause before this reading gives the worker time to finish block 0, so the two readings
    // bracket idle time only. A worker sleeping on a condition adds almost nothing between them;
    // two switches are allowed as slack.
    const int before = voluntary_switches(tids[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int after = voluntary_switches(tids[0]);
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, 2);
    worker.stop_thread();
}

// With a join limit of 20 ms, stop_thread gives up on the held worker and only prints a line. The
// test then shows that the abandoned worker shares no queue with its successor and survives the
// owner's destruction.
TEST_F(Worker, AWorkerOutlivingItsJoinKeepsItsOwnState)
{
    gate->hold_first = true;
    aac_worker_set_join_limit_ms(20);
    {
        audio_enc_thread<aacenc> worker;
        worker.start_thread(128000, 48000, 0);
        worker.feed_aac(0, collect, 0, left.data(), right.data(), 2048);
        gate->wait_calls(1); // the first worker is stuck in an encode
        fflush(stdout);
    testing::internal::CaptureStdout();
        worker.stop_thread();
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "aacenc_thread is running\n");

        // The next turn's worker runs beside the lingering one, on its own queues.
        worker.start_thread(128000, 48000, 0);
        for (int k = 1; k <= 7; ++k) {
            ASSERT_EQ(worker.feed_aac(0, collect, 100 + k, left.data(), right.data(), 2048), 0);
            // The lingering worker made call 1, so the new worker's kth block is call 1 + k.
            gate->wait_calls(1 + k);
        }
        worker.feed_aac(0, collect, 200, left.data(), right.data(), 2048);
        EXPECT_GE(frames_out.size(), 5u); // blocks 102-106 at least
        // The held block was stamped 0, so any stamp of 100 or less would show a frame crossing
        // from one worker to the other.
        for (const auto& f : frames_out)
            EXPECT_GT(f.first, 100) << "no frame of the lingering worker's block";
        EXPECT_EQ(aacenc_tids().size(), 2u);
        // Gives the second worker enough time to be joined properly; only the first one is meant
        // to linger.
        aac_worker_set_join_limit_ms(5000);
        worker.stop_thread();
    } // the owner is gone; the lingering worker still holds its own state
    // Only now can the first worker finish its encode, with the object that started it already
    // destroyed; it must still end and leave the registry.
    gate->release();
    EXPECT_TRUE(wait_workers(0));
}

} // namespace
