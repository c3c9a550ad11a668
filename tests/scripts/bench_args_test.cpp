// The bench programs' arguments: a number within its range is taken (leading zeros
// decimal, a value below 1 for seconds), anything else stops the program at once
// with status 2 and a reason that names the argument and what was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/lib/bench_args.h"

namespace {

// Holds argument words as the writable, null-ended pointer array that main receives. The pointers
// aim into the strings of this same object, so it has to stay in place while argv() is in use: the
// pointers of a copy would still aim at the words of the source.
struct argv_of {
    std::vector<std::string> words;
    std::vector<char*> pointers;
    explicit argv_of(std::vector<std::string> w) : words(std::move(w))
    {
        // The word list must be complete before this loop: a word added later could make the
        // vector move its strings and leave the collected pointers stale.
        for (std::string& s : words)
            pointers.push_back(&s[0]);
        // As for main, argv[argc] is null. argc() counts the words, so this entry isn't part of
        // the count.
        pointers.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
    char** argv() { return pointers.data(); }
};

TEST(BenchArgs, DecimalTakesDigitsWithOnePointOnly)
{
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"5", true, 5},       {"007", true, 7},    {"08", true, 8},     {"0", true, 0},
        {"0.5", true, 0.5},   {".5", true, 0.5},   {"12.", true, 12},   {"", false, 0},
        {".", false, 0},      {"abc", false, 0},   {"-1", false, 0},    {"+1", false, 0},
        {"1e3", false, 0},    {"inf", false, 0},   {"nan", false, 0},   {"0x10", false, 0},
        {"1.2.3", false, 0},  {" 1", false, 0},    {"1 ", false, 0},    {"5s", false, 0},
        {"1234567890123456", false, 0},
    };
    for (const auto& c : cases) {
        // The start value of -1 matches no expected value, so an accepted text whose value was
        // never stored fails the comparison below.
        double value = -1;
        EXPECT_EQ(bench_args::decimal(c.text, value), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << "'" << c.text << "'";
        }
    }
}

TEST(BenchArgs, GivenOrFallback)
{
    argv_of a({"bench", "003", "0.25", "65535"});
    EXPECT_EQ(bench_args::whole(a.argc(), a.argv(), 1, "ROUNDS", 9, 1, 1000, "u"), 3);
    EXPECT_DOUBLE_EQ(bench_args::seconds(a.argc(), a.argv(), 2, "SECONDS", 9, 3600, "u"), 0.25);
    EXPECT_EQ(bench_args::whole(a.argc(), a.argv(), 3, "PORT", 9, 1, 65535, "u"), 65535);
    // Four words fill indexes 0 to 3, so index 4 is an argument not given and the fallback 9 comes
    // back.
    EXPECT_EQ(bench_args::whole(a.argc(), a.argv(), 4, "MORE", 9, 1, 10, "u"), 9);
    EXPECT_DOUBLE_EQ(bench_args::seconds(a.argc(), a.argv(), 4, "MORE", 4.5, 10, "u"), 4.5);
    // Three arguments follow the program name, exactly the limit, so this call must return instead
    // of ending the test program.
    bench_args::at_most(a.argc(), a.argv(), 3, "u");
}

TEST(BenchArgsDeathTest, BadArgumentsStopAtOnceWithTheReason)
{
    // In this style each death test runs the test binary anew for its child process, instead of
    // going on in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        std::vector<std::string> argv;
        const char* reason;
    } whole_cases[] = {
        {{"b", "0"}, "ROUNDS must be a whole number from 1 to 1000, not '0'"},
        {{"b", "abc"}, "ROUNDS must be a whole number from 1 to 1000, not 'abc'"},
        {{"b", "1.5"}, "ROUNDS must be a whole number from 1 to 1000, not '1.5'"},
        {{"b", "-3"}, "not '-3'"},
        {{"b", "1001"}, "not '1001'"},
        {{"b", ""}, "not ''"},
    };
    for (const auto& c : whole_cases) {
        argv_of a(c.argv);
        // The reason is a regular expression searched for in the child's error output, so the
        // shorter table entries need to match only the end of the message.
        EXPECT_EXIT(bench_args::whole(a.argc(), a.argv(), 1, "ROUNDS", 3, 1, 1000, "bench [ROUNDS]"),
                    testing::ExitedWithCode(2), c.reason)
            << c.argv[1];
    }
    // The range is open at 0 and closed at 3600: both spellings of zero are refused, and 3601 is
    // the first whole number too large.
    for (const char* text : {"0", "0.0", "abc", "-1", "3601", "1e2"}) {
        argv_of a({"b", text});
        EXPECT_EXIT(bench_args::seconds(a.argc(), a.argv(), 1, "SECONDS", 5, 3600, "bench [SECONDS]"),
                    testing::ExitedWithCode(2), std::string("SECONDS must be a number of seconds above 0 and at most 3600, not '") + text + "'")
            << text;
    }
    argv_of extra({"b", "1", "2"});
    // The limit is one argument, so '2' is the first one too many. The parentheses are escaped
    // because the text is a regular expression.
    EXPECT_EXIT(bench_args::at_most(extra.argc(), extra.argv(), 1, "bench [SECONDS]"), testing::ExitedWithCode(2),
                "too many arguments \\(from '2' on\\)");
}

}  // namespace
