// The unit's HTTP server on port 80 and http_port, and the entry points through
// which the pipeline and the outputs hand it live-stream data.
#pragma once

#include <cstdint>

namespace orla { class shared_buffer; }

// Listens on port 80 and http_port (or port 80 alone); always returns 0.
int web_server_start();
// Closes every connection of the web server.
void web_close_all();

void web_push_mjpeg(int channel, const uint8_t* data, int length);
void web_push_ts(int stream, const uint8_t* data, int length);
void web_push_flv(int stream, const uint8_t* data, int length, int flag);
void web_push_hls_segment(int stream, const orla::shared_buffer& segment);
