// Pairing of left and right PCM blocks, the sample-and-hold rate converter and
// the frame time-stamp tracker, each as a table of cases with fixed time.
#include "core/shared_buffer.h"
#include "media/audio_pairing.h"

#include <gtest/gtest.h>

#include <ostream>

#include <utility>
#include <vector>

namespace {

std::vector<std::pair<int64_t, int64_t>> pairs_seen;

void record_pair(int group, const orla::shared_buffer& l, const orla::shared_buffer& r)
{
    pairs_seen.push_back({l.pts, r.pts});
}

// One block to feed. The side is added to 6 to give the channel, so 0 is the left channel 6 and 1
// the right channel 7.
struct block_in {
    int side;
    int64_t pts;
    bool empty;
};

struct pairing_case {
    const char* name;
    std::vector<block_in> blocks;
    std::vector<std::pair<int64_t, int64_t>> pairs;
};

// Names the case in test listings.
void PrintTo(const pairing_case& c, std::ostream* os) { *os << c.name; }

// Builds 1024 samples (2048 bytes), each holding the time stamp cut to 16 bits. An empty block
// still carries its channel and time stamp but has zero bytes, which the two empty-block cases
// rely on.
orla::shared_buffer pcm_block(int channel, int64_t pts, bool empty)
{
    orla::shared_buffer b;
    std::vector<int16_t> samples(empty ? 0 : 1024, int16_t(pts));
    EXPECT_TRUE(b.buf->assign(samples.data(), uint32_t(samples.size() * 2)));
    b.channel = channel;
    b.type = 50;
    b.pts = pts;
    return b;
}

class Pairing : public ::testing::TestWithParam<pairing_case> {
protected:
    void SetUp() override
    {
        // The pairing code keeps waiting blocks between calls, so without this reset the leftovers
        // of one case could pair with blocks of the next.
        reset_audio_pairing();
        pairs_seen.clear();
        set_audio_pair_observer(record_pair);
    }
    void TearDown() override { set_audio_pair_observer(nullptr); }
};

TEST_P(Pairing, PairsByTimeStamp)
{
    for (const auto& b : GetParam().blocks)
        pair_audio_channels(pcm_block(6 + b.side, b.pts, b.empty)); // group 3
    EXPECT_EQ(pairs_seen, GetParam().pairs);
}

// The third value of a block marks it empty. In left_only a lone side is paired with itself, but
// only once three later blocks wait behind it, so 3, 4 and 5 stay back. In match_third_waiting
// right 2 passes over lefts 0 and 1, which never come out. In the capped case left 0 is waiting,
// so the rights are not doubled; six arrive, 10 is discarded, left 10 finds no partner and left 11
// does.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pairing,
    ::testing::Values(
        pairing_case{"alternating", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 2, 0}, {1, 2, 0}},
                     {{0, 0}, {1, 1}, {2, 2}}},
        pairing_case{"right_first", {{1, 5, 0}, {0, 5, 0}, {1, 6, 0}, {0, 6, 0}}, {{5, 5}, {6, 6}}},
        pairing_case{"match_third_waiting", {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 2, 0}, {1, 3, 0}, {0, 3, 0}},
                     {{2, 2}, {3, 3}}},
        pairing_case{"left_only", {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 4, 0}, {0, 5, 0}},
                     {{0, 0}, {1, 1}, {2, 2}}},
        pairing_case{"right_only", {{1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}}, {{0, 0}}},
        pairing_case{"unmatched_list_capped_at_five",
                     {{0, 0, 0}, {1, 10, 0}, {1, 11, 0}, {1, 12, 0}, {1, 13, 0}, {1, 14, 0}, {1, 15, 0}, {0, 10, 0},
                      {0, 11, 0}},
                     {{11, 11}}},
        pairing_case{"empty_block_alone_is_dropped", {{0, 0, 1}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 4, 0}},
                     {{1, 1}}},
        pairing_case{"empty_side_of_a_match", {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{1, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST does not use the fixture above, so it installs, clears and removes the observer
// itself.
TEST(Pairing, ChannelsOutsideTheEightAreIgnored)
{
    reset_audio_pairing();
    pairs_seen.clear();
    set_audio_pair_observer(record_pair);
    // Channels 8 and -1 lie just outside 0 to 7. Four blocks on one side are enough for a pair in
    // right_only, so six rounds would expose a wrongly accepted channel.
    for (int i = 0; i < 6; ++i) {
        pair_audio_channels(pcm_block(8, i, false));
        pair_audio_channels(pcm_block(-1, i, false));
    }
    set_audio_pair_observer(nullptr);
    EXPECT_TRUE(pairs_seen.empty());
}

std::vector<int> convert_counts(uint32_t in, uint32_t out, int blocks, int size)
{
    rate_converter c;
    rate_converter_init(c, in, out);
    std::vector<int16_t> input(size_t(size), 1), output(16384);
    std::vector<int> counts;
    for (int b = 0; b < blocks; ++b)
        counts.push_back(rate_converter_convert(c, input.data(), size, output.data(), int(output.size())));
    return counts;
}

// At 6 to 1 a block is worth 170.67 outputs, so the counts vary between 170 and 171 and three
// blocks sum to 3072 / 6 = 512. At equal rates the first block gives 1023, as one sample is held
// back, and later blocks give 1024.
TEST(RateConverter, BlockCountsCarryThePhase)
{
    auto down = convert_counts(48000, 8000, 6, 1024);
    EXPECT_EQ(std::vector<int>(down.begin(), down.begin() + 3), (std::vector<int>{171, 171, 170}));
    int total = 0;
    for (int n : down)
        total += n;
    EXPECT_NEAR(total, 6 * 1024 / 6, 1);
    EXPECT_EQ(convert_counts(48000, 48000, 3, 1024), (std::vector<int>{1023, 1024, 1024}));
    EXPECT_EQ(convert_counts(0, 0, 2, 1024), (std::vector<int>{1023, 1024})); // 0 means 48000
}

TEST(RateConverter, SameRateDelaysByOneSample)
{
    rate_converter c;
    rate_converter_init(c, 48000, 48000);
    std::vector<int16_t> a(1024), b(1024), out(2048);
    // One ramp runs through both blocks, so a sample's value is its input index. Sample 1023 is
    // held back by the first call and opens the output of the second.
    for (int i = 0; i < 1024; ++i) {
        a[size_t(i)] = int16_t(i);
        b[size_t(i)] = int16_t(1024 + i);
    }
    ASSERT_EQ(rate_converter_convert(c, a.data(), 1024, out.data(), 2048), 1023);
    EXPECT_EQ(out[1022], 1022);
    ASSERT_EQ(rate_converter_convert(c, b.data(), 1024, out.data(), 2048), 1024);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(out[size_t(i)], 1023 + i);
}

TEST(RateConverter, NeverWritesPastItsRoom)
{
    rate_converter c;
    rate_converter_init(c, 8000, 48000); // six outputs per input sample
    // The input would yield about 6144 samples. The limit passed is 100 samples, not bytes, and
    // the ten extra places holding -1 would show an overrun, since the input is all 7.
    std::vector<int16_t> in(1024, 7), out(110, -1);
    EXPECT_EQ(rate_converter_convert(c, in.data(), 1024, out.data(), 100), 100);
    for (size_t i = 100; i < out.size(); ++i)
        EXPECT_EQ(out[i], -1);
}

TEST(RateConverter, Nudges)
{
    struct nudge_case {
        uint32_t base;
        int kind;
        uint32_t step;
    };
    // Kind 2 raises the step and kind 1 lowers it, by 100 at 48000 and by 2 at 8000; kinds 0 and 7
    // change nothing. The base rate stays put in each case.
    for (const nudge_case& n : {nudge_case{48000, 2, 48100}, nudge_case{48000, 1, 47900}, nudge_case{8000, 2, 8002},
                                nudge_case{8000, 1, 7998}, nudge_case{48000, 0, 48000}, nudge_case{48000, 7, 48000}}) {
        rate_converter c;
        rate_converter_init(c, 48000, n.base);
        rate_converter_nudge(c, n.kind);
        EXPECT_EQ(rate_converter_step(c), n.step) << n.base << " kind " << n.kind;
        EXPECT_EQ(rate_converter_base_rate(c), n.base);
    }
}

struct tracker_step {
    int64_t input;
    // Zero for the first frame of a write, nonzero for the later ones, on which drift is not
    // examined.
    int not_first;
    int64_t expect;
    uint32_t expect_step; // of the left converter afterwards
};

struct tracker_case {
    const char* name;
    uint32_t samples;
    uint32_t rate;
    bool with_right;
    std::vector<tracker_step> steps;
};

// Names the case in test listings.
void PrintTo(const tracker_case& c, std::ostream* os) { *os << c.name; }

class Tracker : public ::testing::TestWithParam<tracker_case> {};

TEST_P(Tracker, FrameTimeStamps)
{
    const tracker_case& c = GetParam();
    // Tracker and converters live through all steps of a case, since a restart or a nudge depends
    // on the frames before it.
    timestamp_tracker t;
    timestamp_tracker_reset(t);
    rate_converter left, right;
    rate_converter_init(left, 48000, c.rate);
    rate_converter_init(right, 48000, c.rate);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const tracker_step& s = c.steps[i];
        EXPECT_EQ(timestamp_tracker_next(t, 0, s.input, c.samples, c.rate, s.not_first, left,
                                         c.with_right ? &right : nullptr),
                  s.expect)
            << "step " << i;
        EXPECT_EQ(rate_converter_step(left), s.expect_step) << "step " << i;
        if (c.with_right) {
            EXPECT_EQ(rate_converter_step(right), s.expect_step) << "step " << i;
        }
    }
}

// Times are in microseconds, so the cases start at ten seconds.
constexpr int64_t t0 = 10000000;

// A restart returns the input itself: in jump_restarts 271333 replaces the counted 42666. In
// step_back_restarts the input falls below the previous one; a stamp merely ahead of a rising
// input does not restart. In the behind case a gap of 18667 is tolerated, 37334 raises the rate to
// 48100, 16000 keeps it there and 2667 restores 48000. The ahead case mirrors this with 20333,
// 40666, 14000 and 1333.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tracker,
    ::testing::Values(
        // Frames counted from the restart: base + n x 1024 x 1e6 / 48000, rounded down.
        tracker_case{"counted_frames", 1024, 48000, true,
                     {{t0, 0, t0, 48000},
                      {t0 + 21333, 0, t0 + 21333, 48000},
                      {t0 + 21333, 1, t0 + 42666, 48000},
                      {t0 + 64000, 0, t0 + 64000, 48000},
                      {t0 + 64000, 1, t0 + 85333, 48000}}},
        tracker_case{"jump_restarts",
                     1024,
                     48000,
                     true,
                     {{t0, 0, t0, 48000}, {t0 + 21333, 0, t0 + 21333, 48000}, {t0 + 271333, 0, t0 + 271333, 48000},
                      {t0 + 292666, 0, t0 + 292666, 48000}}},
        tracker_case{"step_back_restarts",
                     1024,
                     48000,
                     true,
                     {{t0, 0, t0, 48000}, {t0 + 21333, 0, t0 + 21333, 48000}, {t0 + 1000, 0, t0 + 1000, 48000}}},
        tracker_case{"behind_speeds_up_until_close",
                     1024,
                     48000,
                     true,
                     {{t0, 0, t0, 48000},
                      {t0 + 40000, 0, t0 + 21333, 48000},
                      {t0 + 80000, 0, t0 + 42666, 48100},
                      {t0 + 80000, 0, t0 + 64000, 48100},
                      {t0 + 88000, 0, t0 + 85333, 48000}}},
        tracker_case{"ahead_slows_down_until_close",
                     1024,
                     48000,
                     true,
                     {{t0, 0, t0, 48000},
                      {t0 + 1000, 0, t0 + 21333, 48000},
                      {t0 + 2000, 0, t0 + 42666, 47900},
                      {t0 + 50000, 0, t0 + 64000, 47900},
                      {t0 + 84000, 0, t0 + 85333, 48000}}},
        tracker_case{"drift_checked_only_on_first_frame_of_a_write",
                     1024,
                     48000,
                     true,
                     {{t0, 0, t0, 48000}, {t0 + 2000, 1, t0 + 21333, 48000}, {t0 + 3000, 1, t0 + 42666, 48000}}},
        tracker_case{"g711_without_right_at_8k",
                     160,
                     8000,
                     false,
                     {{t0, 0, t0, 8000},
                      {t0 + 1000, 0, t0 + 20000, 8000},
                      {t0 + 2000, 0, t0 + 40000, 7998},
                      {t0 + 30000, 0, t0 + 60000, 7998},
                      {t0 + 79000, 0, t0 + 80000, 8000}}},
        tracker_case{"rate_not_a_multiple_of_100",
                     441,
                     22050,
                     false,
                     {{t0, 0, t0, 22050}, {t0 + 20000, 0, t0 + 20000, 22050}, {t0 + 40000, 0, t0 + 40000, 22050}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
