#include "media/input_monitor.h"

// Stand-in until the input-format monitors are built: watches nothing.
void it66021_monitor::start() {}
int it66021_monitor::apply_receiver_config() { return -1; }
