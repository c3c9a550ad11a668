#include "media/input_monitor.h"

void it66021_monitor::start() {}
int it66021_monitor::apply_receiver_config() { return 0; }
