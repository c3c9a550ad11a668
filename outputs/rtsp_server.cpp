#include "outputs/rtsp_server.h"

int rtsp_server_start() { return 0; }
void rtsp_close_all() {}
void rtsp_send_packet(int, int, const uint8_t*, int) {}
