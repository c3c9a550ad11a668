// The unit's HTTP server on port 80 and http_port, and the entry points through
// which the pipeline and the outputs hand it live-stream data.
#pragma once

#include <cstdint>

#include "outputs/fmp4_unit_kind.h"

namespace orla { class shared_buffer; }

// Listens on port 80 and http_port (or port 80 alone); always returns 0.
int web_server_start();
// Closes every connection of the web server.
void web_close_all();
// The web server's end before the process ends: it takes no request from now on
// (a request not yet handed to a handler changes nothing; a new connection gets
// 503), writes the replies of those it took, then closes every connection. Returns
// at once; web_wait_until_answered waits, at most limit_ms, until those replies
// have reached their clients (false: the limit came first).
void web_stop_taking_requests();
bool web_wait_until_answered(int limit_ms);
// A handler's request that reboots the unit (web/reboot_after_reply.h): the server
// stops taking requests, and once the handler's reply has reached its client
// (web_reboot_reply_wait_ms at most) the unit reboots, as reboot_system_slow does.
constexpr int web_reboot_reply_wait_ms = 3000;
// Ends the live viewers of the outputs that are now switched off and of the streams
// whose encoder failed to start (the one-second timer).
void web_end_refused_viewers();

// Feeds of the live streams; the bytes are valid only during the call. Stream ids
// are 0-15; a call before the server exists is ignored.
void web_push_mjpeg(int channel, const uint8_t* data, int length);
void web_push_ts(int stream, const uint8_t* data, int length);
// flag: 3 header block, 1 key-frame video tag, 0 other video tag, 2 other tag.
void web_push_flv(int stream, const uint8_t* data, int length, int flag);
// kind: 3 init segment, 1 fragment.
void web_push_fmp4(int stream, const uint8_t* data, int length, fmp4_unit_kind kind);
void web_push_private(int stream, const uint8_t* data, int length);
// segment: bytes = one MPEG-TS segment, aux[0] = duration in ms, pts = sequence number.
void web_push_hls_segment(int stream, const orla::shared_buffer& segment);
