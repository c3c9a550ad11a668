/*
 * Carries out one command at a time on a modem's serial port. Each call takes the lock of the
 * port's path, opens the port, writes the command and, where an answer is wanted, reads bytes
 * until a stop condition, the time limit or the size limit is met. The port is then closed and the
 * lock released, so no descriptor outlives a call. What lasts between calls is the table of locks
 * and the table of replacement paths, both guarded by one mutex.
 */
#include "network/modem_port.h"

#include "core/serial_mode.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A reply longer than this is a garbled or endless answer: reading stops there.
const size_t max_reply = 4096;
const int write_budget_ms = 1000;

std::mutex paths_mutex;
std::map<std::string, std::string> port_targets;              // guarded by paths_mutex
std::map<std::string, std::unique_ptr<std::mutex>> port_locks; // guarded by paths_mutex

std::mutex& lock_of(const std::string& unit_path)
{
    std::lock_guard<std::mutex> lock(paths_mutex);
    // Entries are never removed, so the returned reference stays valid after paths_mutex is
    // released.
    auto& slot = port_locks[unit_path];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

class open_port {
public:
    explicit open_port(const std::string& unit_path)
    {
        std::string path = modem_port_path(unit_path);
        // O_NONBLOCK keeps open from waiting for a carrier and makes read and write return EAGAIN,
        // which leaves the waiting to poll and its time limits. O_NOCTTY keeps the modem from
        // becoming the controlling terminal.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            printf("open %s failed\n", path.c_str());
            return;
        }
        set_serial_mode(fd_, "115200 raw");
        // Drop what an earlier exchange left unread (the tail of a reply cut short at its
        // stop condition), so that it is not taken for this command's reply.
        tcflush(fd_, TCIFLUSH);
    }
    ~open_port()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    open_port(const open_port&) = delete;
    open_port& operator=(const open_port&) = delete;
    bool is_open() const { return fd_ >= 0; }

    // The whole text, or false when the port takes none of it for a second (a modem
    // that stopped reading) or fails.
    bool write_all(const std::string& text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(write_budget_ms);
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd_, text.data() + done, text.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < deadline)
                poll_for(POLLOUT, 100);
            else
                return false;
        }
        return true;
    }

    // One byte within the time left until `deadline`; false on silence, a closed or
    // vanished port.
    bool read_byte(std::chrono::steady_clock::time_point deadline, char& byte)
    {
        for (;;) {
            // Worked out anew on each round, so a retry after EAGAIN does not lengthen the wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !poll_for(POLLIN, static_cast<int>(left.count())))
                return false;
            ssize_t n = read(fd_, &byte, 1);
            if (n == 1)
                return true;
            if (n < 0 && errno == EAGAIN)
                continue;
            return false;
        }
    }

private:
    bool poll_for(short events, int ms)
    {
        pollfd p{fd_, events, 0};
        int n = poll(&p, 1, ms);
        // A hang-up or error alone sets other bits and counts as not ready, so read_byte gives up
        // on a vanished port.
        return n > 0 && (p.revents & events);
    }
    int fd_ = -1;
};

bool stop_reached(const std::string& reply, at_stop stop)
{
    switch (stop) {
    case at_stop::ok: return reply.find("OK") != std::string::npos;
    case at_stop::ok_or_error:
        return reply.find("OK") != std::string::npos || reply.find("ERROR") != std::string::npos;
    case at_stop::ok_error_or_done:
        return reply.find("OK") != std::string::npos || reply.find("ERROR") != std::string::npos ||
               reply.find("DONE") != std::string::npos;
    case at_stop::line_feed: return !reply.empty() && reply.back() == '\n';
    }
    return true;
}

} // namespace

void set_modem_port_path(const std::string& unit_path, const std::string& target)
{
    std::lock_guard<std::mutex> lock(paths_mutex);
    if (target.empty())
        port_targets.erase(unit_path);
    else
        port_targets[unit_path] = target;
}

std::string modem_port_path(const std::string& unit_path)
{
    std::lock_guard<std::mutex> lock(paths_mutex);
    auto it = port_targets.find(unit_path);
    return it == port_targets.end() ? unit_path : it->second;
}

bool at_exchange(const std::string& unit_path, const std::string& command, at_stop stop, int budget_ms,
                 std::string& reply)
{
    // Declared before the port, so the port is closed before the lock is released and two
    // exchanges on one path never overlap.
    std::lock_guard<std::mutex> one_at_a_time(lock_of(unit_path));
    open_port port(unit_path);
    if (!port.is_open())
        return false;
    port.write_all(command);
    // The limit starts after the write, which may itself take about a second: a budget of 1000 ms
    // can mean about 2 s, plus the wait for the lock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    char byte;
    // The stop condition is tested before each read, since otherwise a complete reply would still
    // wait for one more byte. Text already in `reply` counts for both the stop condition and the
    // size limit.
    while (reply.size() < max_reply && !stop_reached(reply, stop) && port.read_byte(deadline, byte))
        reply.push_back(byte);
    // True means that the port was opened, not that the modem answered; `reply` may be unchanged.
    return true;
}

bool at_write(const std::string& unit_path, const std::string& command)
{
    std::lock_guard<std::mutex> one_at_a_time(lock_of(unit_path));
    open_port port(unit_path);
    return port.is_open() && port.write_all(command);
}

std::string at_read_digits(const std::string& unit_path, const std::string& command, int budget_ms)
{
    std::lock_guard<std::mutex> one_at_a_time(lock_of(unit_path));
    open_port port(unit_path);
    if (!port.is_open())
        return "";
    port.write_all(command);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    std::string digits;
    char byte;
    // A run of digits is accepted when a non-digit follows at least eight of them; a shorter run
    // is dropped. In "A7\r\n123456789\r\n" the 7 is cleared at its "\r" and the nine digits are
    // returned. `seen` bounds the loop because `digits` may stay empty however much arrives.
    for (size_t seen = 0; seen < max_reply && port.read_byte(deadline, byte); ++seen) {
        if (isdigit(static_cast<unsigned char>(byte)))
            digits.push_back(byte);
        else if (digits.size() > 7)
            break;
        else
            digits.clear();
    }
    return digits;
}
