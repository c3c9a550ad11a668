// The RTSP server on port 554 and rtsp_port.
#pragma once

#include <cstdint>

int rtsp_server_start();
void rtsp_close_all();
// Hands one RTP packet of a stream's video (video 1) or audio (0) track to the
// stream's RTSP clients.
void rtsp_send_packet(int stream, int video, const uint8_t* packet, int length);
