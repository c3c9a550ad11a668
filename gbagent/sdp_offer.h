// Reading a platform's SDP offer into the call record: the o= address, the audio
// and video ports and payload types, and whether the platform waits for our TCP
// connection (a video attribute "passive"). Each step is logged.
#pragma once

#include "gbagent/sip_session.h"

#include <string>

// False when the text is no SDP; the record then keeps its values.
bool read_sdp_offer(const std::string& sdp, sip_session& record);
