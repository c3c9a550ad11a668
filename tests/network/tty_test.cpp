// The serial ports: the FPGA status link is a pseudo-terminal of the sandbox placed
// at /dev/ttyAMA3; its bytes reach the registered receiver once each and in order,
// a missing or vanished port is survived, and the learned-command state answers as
// the settings page expects.
#include "core/thread_registry.h"
#include "network/tty.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// A pseudo-terminal whose far end stands at path, as the board's serial device would.
class fake_port {
public:
    explicit fake_port(const char* path) : path_(path)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        unlink(path);
        ok_ = symlink(ptsname(master_), path) == 0;
    }
    ~fake_port()
    {
        close_master();
        unlink(path_);
    }
    bool ok() const { return ok_; }
    void send(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // What the unit wrote to the port within timeout_ms.
    std::string receive(size_t count, int timeout_ms)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            char c;
            if (poll(&p, 1, 50) == 1 && read(master_, &c, 1) == 1)
                got.push_back(c);
        }
        return got;
    }
    // Reads until the port stays quiet for a moment (the terminal echoes what it receives).
    void drain()
    {
        pollfd p{master_, POLLIN, 0};
        char chunk[4096];
        while (poll(&p, 1, 300) == 1 && read(master_, chunk, sizeof chunk) > 0) {
        }
    }
    void close_master()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

private:
    const char* path_;
    int master_ = -1;
    bool ok_ = false;
};

struct byte_log {
    std::mutex mutex;
    std::string bytes;
    std::string read()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return bytes;
    }
};

byte_log received;

void receive_status_bytes()
{
    set_status_port_receiver([](uint8_t b) {
        std::lock_guard<std::mutex> guard(received.mutex);
        received.bytes.push_back(char(b));
    });
}

TEST(tty, status_link_bytes_reach_the_receiver_once_and_in_order)
{
    fake_port port(tty_status_port_path);
    ASSERT_TRUE(port.ok());
    receive_status_bytes();
    tty_open_status_port();
    // Every byte value, including the line-discipline characters a cooked
    // terminal would eat or turn (raw mode), then a long run.
    std::string sent;
    for (int i = 0; i < 256; ++i)
        sent.push_back(char(i));
    for (int i = 0; i < 3000; ++i)
        sent += "0,1920*1080P60,#"[i % 16];
    for (size_t at = 0; at < sent.size(); at += 500)
        port.send(sent.substr(at, 500));
    EXPECT_TRUE(unit_support::wait_until([&] { return received.read().size() >= sent.size(); }, 30000));
    EXPECT_EQ(received.read(), sent);
    EXPECT_NE(thread_report_xml().find("tty_read"), std::string::npos);

    // The probe goes out to the open port, one byte after another; writes to a
    // record that does not exist go nowhere.
    port.drain();
    tty_send_probe();
    EXPECT_EQ(port.receive(3, 10000), "\x10\x20\x30");
    const uint8_t stray[] = {'x'};
    tty_write(3, stray, 1);
    tty_write(-1, stray, 1);
    tty_write(0, stray, 1);
    tty_write_default(stray, 1);
    EXPECT_EQ(port.receive(2, 1000), "x");

    // The far end goes away: the reader survives it, and the clean-up at exit ends it.
    port.close_master();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tty_table_destroy();
    EXPECT_TRUE(unit_support::wait_until([] { return thread_report_xml().find("tty_read") == std::string::npos; },
                                         10000));
}

TEST(tty, a_missing_port_is_reported_and_its_reader_ends)
{
    unlink(tty_status_port_path);
    receive_status_bytes();
    testing::internal::CaptureStdout();
    tty_open_status_port();
    EXPECT_TRUE(unit_support::wait_until([] { return thread_report_xml().find("tty_read") == std::string::npos; },
                                         10000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open /dev/ttyAMA3 failed\n");
    EXPECT_EQ(received.read(), "");
    const uint8_t stray[] = {'x'};
    tty_write_default(stray, 1); // nothing open: nothing happens
}

TEST(tty, learned_command_state)
{
    struct step {
        int type;
        unsigned slot;
        int answer;
    } steps[] = {
        {1, 5, 0},   // start learning slot 5
        {2, 5, 0},   // asked: being learned
        {2, 6, -1},  // another slot
        {1, 20, -1}, // no such slot; the state stays
        {2, 5, 0},
        {0, 3, 0},
        {7, 3, 0},
        {2, 0xffffffffu, -1},
    };
    for (const step& s : steps)
        EXPECT_EQ(tty_cmd_study(s.type, s.slot), s.answer) << s.type << " " << s.slot;
}

} // namespace
