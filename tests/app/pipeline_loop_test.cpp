#include "app/pipeline_loop.h"
#include "media/pipeline.h"
#include "platform/os/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// The order of one turn's steps.
const std::vector<std::string> turn_order = {
    "validate_config",  "reset_splitters",         "clear_sdp",        "open_audio_encoders",
    "start_outputs",    "osd_invalidate",          "sap_init",         "build_media_pipeline",
    "reset_input_frame_counts", "run_stream_pump", "teardown_media_pipeline", "stop_outputs",
    "close_audio_encoders", "clean_fmp4_dir",      "kick_all",
};

// The default steps, each recording its name before (optionally) running.
struct recorded_turn {
    explicit recorded_turn(bool run_real_pump)
    {
        for (auto& step : steps) {
            auto real = step.run;
            bool real_pump = run_real_pump && step.name == "run_stream_pump";
            step.run = [this, name = step.name, real, real_pump] {
                note(name);
                if (real_pump) {
                    real();
                    note("pump returned");
                }
            };
        }
    }
    void note(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(name);
    }
    step_table steps = default_turn_steps();
    std::mutex mutex;
    std::vector<std::string> log;
};

// Runs one turn with the real pump and tells whether the pump ended it because
// it was asked to, rather than by giving up after 5 s without encoded data.
bool turn_ended_by_request(const step_table& steps)
{
    testing::internal::CaptureStdout();
    run_steps(steps);
    std::string out = testing::internal::GetCapturedStdout();
    return out.find("get venc stream time out") == std::string::npos;
}

} // namespace

TEST(pipeline_loop, several_turns_run_every_step_in_order)
{
    recorded_turn turn(false);
    for (int i = 0; i < 3; ++i)
        run_steps(turn.steps);
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), turn_order.begin(), turn_order.end());
    EXPECT_EQ(turn.log, expected);
}

TEST(pipeline_loop, full_restart_request_ends_the_turn)
{
    recorded_turn turn(true);
    // Ask for the restart once the pump runs, from another thread, as the web
    // setters and the timer do.
    for (auto& step : turn.steps) {
        if (step.name != "reset_input_frame_counts")
            continue;
        step.run = [&turn] {
            turn.note("reset_input_frame_counts");
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                request_pipeline_restart();
            }).detach();
        };
    }
    EXPECT_TRUE(turn_ended_by_request(turn.steps));
    auto pump = std::find(turn.log.begin(), turn.log.end(), "pump returned");
    ASSERT_NE(pump, turn.log.end());
    EXPECT_EQ(std::vector<std::string>(pump + 1, turn.log.end()),
              (std::vector<std::string>{"teardown_media_pipeline", "stop_outputs", "close_audio_encoders",
                                        "clean_fmp4_dir", "kick_all"}));
}

TEST(pipeline_loop, restart_request_while_no_pump_runs_is_kept_for_the_next_turn)
{
    recorded_turn turn(true);
    // Between turns (while teardown runs, say) a setter asks for a rebuild.
    request_pipeline_restart();
    EXPECT_TRUE(turn_ended_by_request(turn.steps));
    EXPECT_NE(std::find(turn.log.begin(), turn.log.end(), "pump returned"), turn.log.end());
}

// The fragments' folder is cleared through the shell only when it holds something: a
// missing or empty folder (no fragmented-MP4 output enabled) runs and prints nothing,
// where "rm DIR/*" would log "cannot remove" at every turn.
TEST(pipeline_loop, clean_fmp4_dir_runs_its_command_only_on_a_folder_with_files)
{
    const std::string base = std::string(ENCODERD_BINARY_DIR) + "/pipeline_loop_test_fmp4";
    const std::string folder = base + "/";
    std::filesystem::remove_all(base);
    struct {
        const char* name;
        std::function<void()> prepare;
        bool runs;
    } cases[] = {
        {"missing folder", [] {}, false},
        {"empty folder", [&] { std::filesystem::create_directories(base); }, false},
        {"folder with a fragment", [&] { std::ofstream(base + "/0.m4s") << "x"; }, true},
    };
    for (const auto& c : cases) {
        c.prepare();
        shell_recorder shell;
        testing::internal::CaptureStdout();
        clean_fmp4_dir(folder);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string command = "rm " + folder + "*";
        EXPECT_EQ(printed, c.runs ? command + "\n" : "") << c.name;
        EXPECT_EQ(shell.texts(), c.runs ? std::vector<std::string>{command} : std::vector<std::string>{}) << c.name;
    }
    std::filesystem::remove_all(base);
}
