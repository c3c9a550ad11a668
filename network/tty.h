// The unit's serial ports: a small table of open ports, each with a reader thread
// that hands every received byte to the port's consumer. On the FPGA board variant
// the FPGA's status link is one of them; its bytes go to the receiver registered
// with set_status_port_receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost {
class thread;
}

// Consumers of a port's bytes.
enum tty_port_type { tty_data_port = 1, tty_status_port = 2 };

class tty {
public:
    std::string path; // empty until opened
    int fd = -1;      // -1 while the port is not open
    int type = 0;     // tty_port_type
    std::shared_ptr<boost::thread> thread;

    // Creates the reader thread of the record.
    static void start(tty& port);
    // The reader loop: every byte read goes to dispatch, until the port is closed.
    static void tty_read(tty& port);
    // Hands one byte to the consumer of the port type.
    static void dispatch(int type, uint8_t byte);
};

constexpr const char* tty_status_port_path = "/dev/ttyAMA3";
constexpr const char* tty_aux_port_path = "/dev/ttyAMA2";

// Where the status link's bytes go (the input monitor of the FPGA variant).
void set_status_port_receiver(std::function<void(uint8_t)> receiver);

// Opens the FPGA status link at 115200 baud, raw, and starts its reader.
void tty_open_status_port();
// Opens the auxiliary port (its bytes are ignored) and starts its reader.
void tty_open_aux_port();
// As tty_open_aux_port, then sends the probe bytes.
void tty_open_aux_port_probe();
// Writes to record index (0-2) when its port is open.
void tty_write(int index, const uint8_t* bytes, size_t length);
// Writes to the port the openers use.
void tty_write_default(const uint8_t* bytes, size_t length);
// Writes 0x10, 0x20 and 0x30, one byte a millisecond.
void tty_send_probe();
// Learned serial commands: command type 1 starts learning slot, 2 asks about it:
// 0 while it is being learned, -1 for another slot or a slot of 20 or more.
int tty_cmd_study(int command_type, unsigned slot);

// Start-up hook of the serial ports; nothing to do on this board.
void tty_init();
// Adjusts a VGA input's position to the picture; does nothing on this board.
void vga_auto_adjust();
// Closes every port (run at program exit).
void tty_table_destroy();
