#include "media/input_monitor.h"

void it66021_monitor::start() {}
