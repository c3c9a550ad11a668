// Reading a platform's SDP offer into the call record: the o= address, the audio
// and video ports and payload types, whether the platform waits for our TCP
// connection (a video attribute "passive"), and the SSRC its y= line names. Each
// step is logged.
#pragma once

#include "gbagent/sip_session.h"

#include <string>

// False when the text is no SDP, or holds a media line that an answer cannot
// repeat (a name, transport or format that is no plain token): such an offer
// cannot be answered. A port or address that is not one (-1, 70000, 999.1.1.1)
// is read as 0; a video stream that offers no PS leaves its payload type 0.
bool read_sdp_offer(const std::string& sdp, sip_session& record);

// The SSRC of a y= line's value: a decimal number of one to ten digits, at most
// 4294967295. False for anything else: the offer then names no SSRC.
bool read_offered_ssrc(const std::string& value, uint32_t& ssrc);

// Why the offer read into a record cannot be served: no video stream, its port
// 0 or none, no IPv4 address to send to, no PS among its formats. Null when it
// can be served.
const char* offer_refusal(const sip_session& record);
