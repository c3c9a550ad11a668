// Watches the receivers' input-format reports and asks for a group rebuild when
// an input changes format.
#pragma once

class it66021_monitor {
public:
    static void start();
    // Routes the receivers' audio by the aenc_input of input groups 0 and 1; 0.
    static int apply_receiver_config();
};
