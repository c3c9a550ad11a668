// The whole program in the sandbox: start-up up to the pipeline loop. (The turns of
// the loop are shown in-process, with injected steps, by pipeline_loop_test.)
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <set>
#include <thread>

namespace {

std::set<std::string> thread_names(pid_t pid)
{
    std::set<std::string> names;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task_dir.c_str());
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string comm = unit_support::read_file(task_dir + "/" + entry->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.insert(comm);
    }
    closedir(dir);
    return names;
}

// Waits until pred holds, up to timeout_s seconds.
template <typename F>
bool eventually(F pred, int timeout_s)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
}

} // namespace

TEST(encoderd_unit, starts_up_and_enters_the_pipeline_loop)
{
    unit_support::write_file("/dev/hi_rtc", "2019-05-01 10:20:30\n");
    unit_support::write_file("/etc/TZ", "ABC-8\n");
    // Small capture windows keep the simulated encoders cheap.
    std::string settings = "time_zone:8\n";
    for (int g = 0; g < 4; ++g)
        settings += "g" + std::to_string(g) + "_vi_cap_width:320\ng" + std::to_string(g) + "_vi_cap_height:180\n";
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());

    // The "timer" thread is the last one start-up starts before the loop.
    std::set<std::string> names;
    ASSERT_TRUE(eventually(
        [&] {
            names = thread_names(unit.pid());
            return names.count("timer") > 0;
        },
        30))
        << unit.output();
    // The loop runs on the main thread: the process keeps running.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(unit.running());
    unit.stop();

    std::string out = unit.output();
    EXPECT_NE(out.find("date -s 2018.03.22-22:22:22\n"), std::string::npos) << out;
    EXPECT_NE(out.find("date -s 2019.05.01-10:20:30\n"), std::string::npos) << out;
    // /etc/TZ already held the text: not rewritten, nothing printed.
    EXPECT_EQ(out.find("ABC-8\n"), std::string::npos) << out;

    const char* journal_path = getenv("SANDBOX_JOURNAL");
    ASSERT_NE(journal_path, nullptr);
    std::string journal = unit_support::read_file(journal_path);
    EXPECT_NE(journal.find("date -s 2019.05.01-10:20:30\n"), std::string::npos) << journal;

    EXPECT_TRUE(names.count("main")) << testing::PrintToString(names);
    EXPECT_TRUE(names.count("run_timer")) << testing::PrintToString(names);
    EXPECT_TRUE(names.count("timer")) << testing::PrintToString(names);
}
