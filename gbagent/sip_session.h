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
    int video_payload_type = 0;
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
