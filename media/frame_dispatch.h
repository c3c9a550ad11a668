// Hands every encoded video frame from the stream pump to its receivers: the
// output manager, the private stream, the web server's picture clients and the
// overlay refresh. Runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>

// channel: 4 x group + stream; payload 96, 265 or 1002; kind 2 parameter sets,
// 1 key unit, 0 other, 10 picture; pts in microseconds. Always 0.
int dispatch_video_frame(int channel, int payload_type, const uint8_t* data, int length, int kind, int64_t pts);
int on_video_frame(int channel, int payload_type, const uint8_t* data, int length, int kind, int64_t pts);

// For tests: sees each hand-over to a receiver, just before the receiver's call.
enum class frame_receiver { muxer_video, muxer_mjpeg, web_mjpeg, private_video };
using frame_tap = std::function<void(frame_receiver receiver, int channel, int payload_type, const uint8_t* data,
                                     int length, int kind, int64_t pts)>;
void set_frame_tap(frame_tap tap);
