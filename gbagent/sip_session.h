// The record of one accepted call: what the platform's offer named and what the
// media session bound for it.
#pragma once

#include <cstdint>
#include <string>

struct sip_session {
    std::string sip_call_id;      // the INVITE's Call-ID: the call's key
    int call_id = 0;
    int dialog_id = 0;
    uint32_t remote_ip = 0;       // host order, from the offer's o= line
    int remote_audio_port = 0;
    int audio_payload_type = 0;
    int remote_video_port = 0;
    // The payload type the offer's video stream gives PS, the one format the unit
    // sends: the answer names it and the call's RTP carries it. 0: none offered.
    int video_payload_type = 0;
    // The offer's other media lines, refused in the answer (port 0) in their
    // places before and after the video stream, as "m=" lines with CRLF.
    std::string refused_before, refused_after;
    int local_audio_port = 0;
    int local_video_port = 0;
    std::string channel_id;       // user part of the INVITE's Request-URI
    std::string peer_id;          // user part of the INVITE's From URI
    int tcp = 0;                  // 1: the platform waits for our TCP connection
    // The SSRC the offer's y= line named, as its digits (repeated in the answer's
    // y= line) and as the call's RTP SSRC; empty: none named, the session makes one.
    std::string ssrc_text;
    uint32_t ssrc = 0;
};
