// Whether an RTP packet of an H.264 or H.265 stream begins a key picture, read from
// the packet's payload: the RTP header's length (CSRC list and extension
// included), then the payload's unit type, the start bit of a fragmentation unit,
// or the first unit of an aggregation packet. A client that joins mid-stream is
// sent video from such a packet on.
#pragma once

#include <cstdint>

#include "core/media_words.h"

// Only H.264 and H.265 streams wait for a key picture: other codecs give true.
bool rtp_starts_key_picture(payload_type payload, const uint8_t* packet, int length);

// Where an RTP packet's payload begins, past its CSRC list and header extension;
// *length is cut to the payload's end (padding excluded). -1 when the packet is not
// RTP version 2 or holds no payload.
int rtp_payload_offset(const uint8_t* packet, int* length);

// RTCP packet types (SR, RR, SDES, BYE, APP and the feedback types) in the second byte.
bool rtp_is_rtcp(const uint8_t* packet, int length);
