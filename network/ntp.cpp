#include "network/ntp.h"

void ntp_start() {}
