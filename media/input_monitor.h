// Watches the receivers' input-format reports and asks for a group rebuild when
// an input changes format. On the FPGA board variant the FPGA reports instead, on
// its serial status link (media/fpga_status.h).
#pragma once

#include "platform/device/receiver_reports.h"

#include <functional>

// How the FPGA variant opens its status link (the serial ports live beside this
// layer; the composition root registers their opener).
void set_status_port_opener(std::function<void()> opener);

class it66021_monitor {
public:
    // Starts the report thread, then routes the receivers' audio; on the FPGA
    // variant sets its pins up and opens the status link instead.
    static void start();
    // The report thread: reads the receivers' reports for ever.
    static void run();
    // Applies one report: stores a changed format in its group's settings and
    // asks for the group's rebuild.
    static void on_report(receiver_report r);
    // Routes the receivers' audio by the aenc_input of input groups 0 and 1; 0.
    static int apply_receiver_config();
};
