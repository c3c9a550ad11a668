// Hands every encoded video frame from the stream pump to its receivers: the
// output manager, the private stream, the web server's picture clients and the
// overlay refresh. The layers above register the receivers at start-up; the
// dispatcher calls them in a fixed order on the main thread.
#pragma once

#include <cstdint>
#include <functional>

#include "core/coded_frame.h"

// channel: 4 x group + stream; the frame's bytes are valid only during the call.
// Always 0.
int dispatch_video_frame(int channel, const coded_frame& frame);
int on_video_frame(int channel, const coded_frame& frame);

// The receivers, in the order in which a frame reaches them: an H.264/H.265 frame
// goes to the overlay refresh (channel 0 only), the output manager and the private
// stream; an MJPEG/JPEG picture to the output manager and the web server.
enum class frame_receiver { overlay_refresh, muxer_video, private_video, muxer_mjpeg, web_mjpeg };
using video_receiver = std::function<void(int channel, const coded_frame& frame)>;
// Registers (or with an empty function clears) the receiver of one role.
void set_video_receiver(frame_receiver role, video_receiver receiver);

// For tests: sees each hand-over to a receiver, just before the receiver's call.
using frame_tap = std::function<void(frame_receiver receiver, int channel, const coded_frame& frame)>;
void set_frame_tap(frame_tap tap);
