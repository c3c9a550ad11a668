// Helpers of the RTSP tests: default settings for each test, RTP packets built by
// hand, and a raw RTSP client over loopback that reads whole replies and
// interleaved frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/tcp/tcp_test_support.h"

namespace rtsp_test {

// Every test starts from the defaults (no Wi-Fi, no modem), whatever an earlier one
// changed, and leaves them behind as well.
class settings_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// An RTP packet: version 2, payload type, sequence number, then the payload bytes;
// csrc_count CSRC words and an extension of ext_words words when asked.
std::vector<uint8_t> rtp_packet(const std::vector<uint8_t>& payload, int csrc_count = 0, int ext_words = -1,
                                uint16_t sequence = 1);
// An RTP packet of MPEG-TS, one TS packet per letter of layout: P the PAT, M a PMT,
// K the start of a video key picture (random access, PES stream 0xE0), V the start
// of another picture, v more video, A the start of an audio frame, a more audio,
// _ a null packet. Each TS packet's last byte is its index in the layout.
std::vector<uint8_t> rtp_ts_packet(const std::string& layout, uint16_t sequence = 1);
// The letter of each TS packet in an RTP packet of MPEG-TS (as rtp_ts_packet
// takes them).
std::string ts_layout(const std::vector<uint8_t>& packet);

// An RTCP sender report (packet type 200) of the sender of rtp_packet's packets.
std::vector<uint8_t> rtcp_report();

using tcp_test::wait_until;

// A UDP socket on a loopback port of its own.
struct udp_listener {
    udp_listener();
    ~udp_listener();
    // The next datagram within timeout_ms, with the sender's port; empty when none.
    std::vector<uint8_t> receive(int timeout_ms, int* from_port = nullptr);
    int fd = -1;
    int port = 0;
};

class rtsp_client {
public:
    explicit rtsp_client(int port);
    ~rtsp_client();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // The next reply (head and Content-Length body); interleaved frames met on the
    // way are kept. Empty when none came within timeout_ms.
    std::string reply(int timeout_ms = 10000);
    // One request and its reply.
    std::string exchange(const std::string& request, int timeout_ms = 10000);
    // The next interleaved frame: channel and payload; false when none came (with a
    // timeout of 0: none has arrived).
    bool frame(int& channel, std::vector<uint8_t>& payload, int timeout_ms = 10000);
    // True once the server has closed the connection (within timeout_ms).
    bool closed_by_server(int timeout_ms = 10000);
    void close();

private:
    bool fill(int timeout_ms);
    int fd_ = -1;
    std::string pending_;
    std::vector<std::pair<int, std::vector<uint8_t>>> frames_;
};

// The value of a reply's header ("CSeq"), empty when missing.
std::string header(const std::string& reply, const std::string& name);
// The reply's status line.
std::string status_line(const std::string& reply);

} // namespace rtsp_test
