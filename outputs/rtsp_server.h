// The RTSP server on port 554 and rtsp_port.
#pragma once

int rtsp_server_start();
void rtsp_close_all();
