#include "core/wake_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

bool wake_signal::open()
{
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ < 0)
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_ >= 0;
}

void wake_signal::close()
{
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// claim's plain load keeps the common case (the thread is busy) free of a write
// to the shared word; its compare-exchange lets only one producer write the
// eventfd.
void wake_signal::wake()
{
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ >= 0) {
        const uint64_t one = 1;
        ssize_t written = write(fd_, &one, sizeof one);
        (void)written;  // a full counter already wakes the thread
    }
}

wake_signal::result wake_signal::wait_ready(int sock, int timeout_ms)
{
    // Only this thread closes the descriptor, so it may be used without the lock.
    const int wake_fd = fd_;
    pollfd fds[2];
    nfds_t count = 0;
    if (sock >= 0)
        fds[count++] = pollfd{sock, POLLIN, 0};
    const nfds_t wake_index = count;
    if (wake_fd >= 0 && timeout_ms != 0)
        fds[count++] = pollfd{wake_fd, POLLIN, 0};
    int ready;
    do
        ready = poll(fds, count, timeout_ms);
    while (ready < 0 && errno == EINTR);
    result r;
    r.to_help = state_.exchange(busy) == claimed_to_help;
    if (ready <= 0) {
        // A failed poll counts as a quiet round, as a time-out does.
        r.timed_out = true;
        return r;
    }
    r.socket_ready = sock >= 0 && fds[0].revents != 0;
    if (wake_index < count && fds[wake_index].revents != 0) {
        uint64_t value;
        ssize_t got = read(wake_fd, &value, sizeof value);
        (void)got;  // emptied; a producer that writes again wakes the next wait
    }
    return r;
}
