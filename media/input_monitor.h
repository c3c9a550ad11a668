// Watches the receivers' input-format reports and asks for a group rebuild when
// an input changes format.
#pragma once

class it66021_monitor {
public:
    static void start();
};
