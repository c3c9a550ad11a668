/*
 * Keeps a fixed table of serial ports and one detached reader thread per opening. An opener fills
 * the record, publishes the descriptor and starts the reader, which passes bytes one at a time to
 * the consumer chosen by port type. Readers and writers take the descriptor from an atomic array,
 * where -1 means closed and ends the reader loop. The table registers its own clean-up for program
 * exit when it is first used.
 */
#include "network/tty.h"

#include "core/receiver_slot.h"
#include "core/serial_mode.h"
#include "core/thread_registry.h"

#include <atomic>
#include <boost/thread.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int table_size = 3;
// Every opener of this system fills this record.
constexpr int opener_record = 1;
constexpr unsigned study_slots = 20;

// The descriptors are atomic: the exit clean-up closes a port while its reader runs.
struct port_table {
    tty records[table_size];
    // These are the descriptors that reading, writing and closing use; the fd in each record is a
    // plain copy.
    std::atomic<int> fds[table_size] = {{-1}, {-1}, {-1}};
    port_table() { atexit(tty_table_destroy); }
};

// Never destroyed: the exit clean-up and readers still running at exit use it.
port_table& table()
{
    static port_table* t = new port_table;
    return *t;
}

receiver_slot<std::function<void(uint8_t)>> status_receiver;
receiver_slot<std::function<void(uint8_t)>> data_callback;

struct study_state {
    std::atomic<unsigned> slot{0};
    std::atomic<int> state{0}; // 1 while a slot is being learned
    std::atomic<int> result{0};
};
study_state study;

// Finds a record by its address, so a tty outside the table gives -1 and its reader ends at once.
int index_of(const tty& port)
{
    for (int i = 0; i < table_size; ++i)
        if (&table().records[i] == &port)
            return i;
    return -1;
}

// Type and descriptor must be stored before the start, because the reader copies the type once and
// leaves when it finds -1. After a failed open the reader is still started and ends on its first
// check.
void open_port(int type, const char* path)
{
    port_table& t = table();
    tty& port = t.records[opener_record];
    port.type = type;
    port.path = path;
    // O_NOCTTY keeps the port from becoming the controlling terminal; O_CLOEXEC keeps the
    // descriptor out of programs the unit executes.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        printf("open %s failed\n", path);
    } else {
        set_serial_mode(fd, "115200 raw");
    }
    port.fd = fd;
    t.fds[opener_record] = fd;
    tty::start(port);
}

// Repeats after short writes until all bytes are out; on an error other than EINTR the rest is
// dropped without a report. The index is not checked here, so callers must pass 0 to 2.
void write_port(int index, const uint8_t* bytes, size_t length)
{
    const int fd = table().fds[index];
    if (fd < 0)
        return;
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes += n;
        length -= size_t(n);
    }
}

} // namespace

void set_status_port_receiver(std::function<void(uint8_t)> receiver) { status_receiver.set(std::move(receiver)); }

void tty::start(tty& port)
{
    // An earlier reader of the record keeps running on its own until its port closes.
    port.thread = std::make_shared<boost::thread>([&port] { tty_read(port); });
    // Detached, so dropping the shared pointer later neither waits for the reader nor ends it.
    port.thread->detach();
}

void tty::tty_read(tty& port)
{
    thread_register("tty_read");
    const int index = index_of(port);
    const int type = port.type;
    for (;;) {
        // Loaded anew for each byte, which is how the loop notices that tty_table_destroy has
        // stored -1.
        const int fd = index >= 0 ? table().fds[index].load() : -1;
        if (fd < 0)
            break;
        uint8_t byte;
        const ssize_t n = read(fd, &byte, 1);
        if (n == 1) {
            dispatch(type, byte);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A failing port (or one whose other end went away) must not make
            // this thread spin: wait a moment before the next read.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    thread_unregister(0);
}

void tty::dispatch(int type, uint8_t byte)
{
    // The shared pointer keeps the consumer alive during the call even if another one is
    // registered meanwhile. A byte without a consumer is dropped.
    std::shared_ptr<const std::function<void(uint8_t)>> consumer;
    if (type == tty_data_port)
        consumer = data_callback.get();
    else if (type == tty_status_port)
        consumer = status_receiver.get();
    if (consumer)
        (*consumer)(byte);
}

void tty_open_status_port() { open_port(tty_status_port, tty_status_port_path); }

void tty_open_aux_port()
{
    // Set before the port opens, so the first byte already finds this consumer.
    data_callback.set([](uint8_t) {});
    open_port(tty_data_port, tty_aux_port_path);
}

void tty_open_aux_port_probe()
{
    tty_open_aux_port();
    tty_send_probe();
}

void tty_write(int index, const uint8_t* bytes, size_t length)
{
    if (index >= 0 && index < table_size)
        write_port(index, bytes, length);
}

void tty_write_default(const uint8_t* bytes, size_t length) { write_port(opener_record, bytes, length); }

void tty_send_probe()
{
    for (uint8_t byte : {uint8_t(0x10), uint8_t(0x20), uint8_t(0x30)}) {
        write_port(opener_record, &byte, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int tty_cmd_study(int command_type, unsigned slot)
{
    // Checked before the command type, so slot 20 gets -1 even for a type that would otherwise
    // answer 0.
    if (slot >= study_slots)
        return -1;
    switch (command_type) {
    case 1:
        study.slot = slot;
        study.state = 1;
        study.result = 0;
        return 0;
    case 2:
        // slot starts at 0, so asking about slot 0 before any learning answers 0, not -1.
        return slot == study.slot ? study.result.load() : -1;
    default:
        return 0;
    }
}

void tty_init() {}

void vga_auto_adjust() {}

void tty_table_destroy()
{
    port_table& t = table();
    for (int i = table_size - 1; i >= 0; --i) {
        // The exchange marks the port closed and takes the descriptor in one step, so a second run
        // finds -1 and closes nothing twice.
        const int fd = t.fds[i].exchange(-1);
        if (fd >= 0)
            close(fd);
        t.records[i].fd = -1;
        t.records[i].thread.reset();
        t.records[i].path.clear();
    }
}
