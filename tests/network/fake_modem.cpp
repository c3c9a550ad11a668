/*
 * Plays the modem's side of a serial line over a pseudo-terminal, with the code under test opening
 * the slave path. The constructor sets the terminal up and starts one thread, which collects bytes
 * into lines, records each line and writes the scripted pieces back. The script and the record are
 * shared with the test thread under one mutex.
 */
#include "tests/network/fake_modem.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

fake_modem::fake_modem()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        return;
    port_ = ptsname(master_);
    // This end stays open for the object's life, so the master does not see a hang-up whenever the
    // tested code closes the port between exchanges.
    slave_keep_ = open(port_.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave_keep_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_keep_, TCSANOW, &t);
    server_ = std::thread([this] { serve(); });
}

fake_modem::~fake_modem()
{
    stop_ = true;
    if (server_.joinable())
        server_.join();
    if (slave_keep_ >= 0)
        close(slave_keep_);
    if (master_ >= 0)
        close(master_);
}

void fake_modem::on(const std::string& command, answer reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_[command] = std::move(reply);
}

std::vector<std::string> fake_modem::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void fake_modem::serve()
{
    std::string line;
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_, which the destructor sets before joining.
        if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN))
            continue;
        char byte;
        if (read(master_, &byte, 1) != 1)
            continue;
        if (byte == '\r')
            continue;
        if (byte != '\n') {
            line.push_back(byte);
            continue;
        }
        answer reply;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(line);
            auto it = script_.find(line);
            if (it != script_.end()) {
                // The reply is copied so that its delays run without the lock.
                reply = it->second;
                scripted = true;
            }
        }
        line.clear();
        if (!scripted)
            continue;
        for (const auto& piece : reply.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
            if (write(master_, piece.data(), piece.size()) < 0)
                break;
        }
    }
}
