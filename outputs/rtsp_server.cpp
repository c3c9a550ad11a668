#include "outputs/rtsp_server.h"

// Stand-in until the RTSP server is built: nothing listens, no packet is sent.
int rtsp_server_start() { return -1; }
void rtsp_close_all() {}
void rtsp_send_packet(int, int, const uint8_t*, int) {}
