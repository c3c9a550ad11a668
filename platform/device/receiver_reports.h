// The video receivers' format reports: one 44-byte datagram (a 16-byte netlink
// message header and seven little-endian 32-bit words: receiver index, width,
// height, rate, interlaced, unused, audio rate) whenever an input changes. On the
// unit the receiver drivers send them on a netlink socket (protocol 21, group
// mask 16); here the software media platform sends them on a datagram socket
// whenever a simulated input is set.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t receiver_report_header_bytes = 16;
constexpr size_t receiver_report_payload_bytes = 28;
constexpr size_t receiver_report_bytes = receiver_report_header_bytes + receiver_report_payload_bytes;

struct receiver_report {
    int32_t index = 0; // receiver 0-3; input group 3 - index
    int32_t width = 0; // 0: no picture
    int32_t height = 0;
    uint32_t rate = 0;
    int32_t interlaced = 0;
    int32_t unused = 0;
    int32_t audio_rate = 0;
};

// The descriptor the reports arrive on; on the first call the current state of
// every receiver is queued on it, as the drivers report it when they load. -1 when
// the socket cannot be made. Here the software media platform, which simulates the
// receivers, opens it (platform/mpp/mpp_inputs.cpp).
int receiver_report_socket();
// The socket itself: the receiving end once made, -1 before.
int made_receiver_report_socket();
// Makes the socket unless it is made already; *made says whether this call made it.
// -1 when it cannot be made.
int make_receiver_report_socket(bool* made);
// Sends one report (the platform's side); nothing while no socket is open.
void send_receiver_report(const receiver_report& r);
// Reads one datagram of len bytes: false for anything shorter than a full report.
bool parse_receiver_report(const uint8_t* data, size_t len, receiver_report& out);
struct mpp_input_format;
// The platform reports a simulated input's new format (or its loss of signal).
void report_input_change(int group, const mpp_input_format& format);
// The 44 bytes of a report, as a driver sends them.
void encode_receiver_report(const receiver_report& r, uint8_t out[receiver_report_bytes]);
