// The private packet stream: each encoded frame behind a 16-byte header, to the
// HTTP clients of the stream's private route and, when the stream's multicast
// output is set to this format (rtp_multicast 3), in UDP fragments.
#pragma once

#include <cstdint>

#include "core/coded_frame.h"

struct private_header;

// H.264 or H.265 video; nothing for a parameter-set frame or with audio_only.
void private_push_video(int channel, const coded_frame& frame);
// Audio of a group as stream 4 x group; G.711 (code 110) only with pte_g711 set,
// the other codes only with it clear. rate: the G.711 sample rate in Hz.
void private_push_audio(int group, const uint8_t* data, int length, int64_t pts, int audio_code, int rate);

// Builds the packet, hands it to the HTTP clients and, when wanted, its fragments
// to the UDP forwarder. stream_settings_id: the stream whose multicast settings apply.
void private_packet_send(int stream_settings_id, const private_header& header, const uint8_t* data, int length);

// Where the UDP fragments go (stream id, datagram, length); the output manager
// sets it to its multicast sender. Null: no UDP copy.
using private_udp_forward = void (*)(int stream, const uint8_t* data, int length);
void set_private_udp_forward(private_udp_forward forward);
