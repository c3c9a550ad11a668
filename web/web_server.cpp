#include "web/web_server.h"

int web_server_start() { return 0; }
void web_close_all() {}
void web_push_mjpeg(int, const uint8_t*, int) {}
void web_push_ts(int, const uint8_t*, int) {}
void web_push_flv(int, const uint8_t*, int, int) {}
void web_push_hls_segment(int, const orla::shared_buffer&) {}
