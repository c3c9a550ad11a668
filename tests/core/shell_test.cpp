/*
 * Checks that a shell_recorder captures commands and answers them in place of running them, and
 * that without one, outside the sandbox, commands are refused with -1.
 */
#include "platform/os/sandbox_marker.h"
#include "platform/os/shell.h"

#include <gtest/gtest.h>

TEST(shell, recorder_sees_exact_texts_and_answers_reads)
{
    shell_recorder rec;
    rec.set_reply([](const std::string& text) { return text == "ps" ? std::string("1 init\n") : ""; });
    EXPECT_EQ(shell_system("killall telnetd"), 0);
    // The initial "x" shows that shell_read appends to the output instead of replacing it.
    std::string out = "x";
    EXPECT_EQ(shell_read("ps", out), 0);
    EXPECT_EQ(out, "x1 init\n");
    EXPECT_EQ(shell_exec_background({"ntpd", "-p", "pool; reboot"}), 0);
    EXPECT_EQ(shell_exec({"ifconfig", "eth0", "up"}), 0);
    // The text form joins the words with spaces and adds "&" for background calls, without
    // quoting. Word boundaries are therefore lost here and have to be checked through argv.
    EXPECT_EQ(rec.texts(), (std::vector<std::string>{"killall telnetd", "ps", "ntpd -p pool; reboot &",
                                                     "ifconfig eth0 up"}));
    auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].how, shell_call::form::exec_background);
    EXPECT_EQ(calls[2].argv.back(), "pool; reboot");
    rec.set_status(3);
    EXPECT_EQ(shell_system("false"), 3);
}

TEST(shell, nothing_runs_outside_the_sandbox_without_a_recorder)
{
    if (inside_sandbox())
        GTEST_SKIP() << "inside the sandbox";
    testing::internal::CaptureStdout();
    EXPECT_EQ(shell_system("true"), -1);
    EXPECT_EQ(shell_exec({"true"}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "shell: not inside the sandbox, refused: true\nshell: not inside the sandbox, refused: true\n");
}
