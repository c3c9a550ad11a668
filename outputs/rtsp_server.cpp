#include "outputs/rtsp_server.h"

int rtsp_server_start() { return 0; }
void rtsp_close_all() {}
