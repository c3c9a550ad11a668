// SAP announcements (RFC 2974) of the streams' multicast outputs: once per pipeline
// turn the sixteen packets are flagged for preparation; the one-second timer then
// prepares them from the settings of the moment and resends them to
// 224.2.127.254:9875 every fifth second, while sap_enable is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/shared_buffer.h"
#include "outputs/udp_target.h"

class sap_announcer {
public:
    static constexpr const char* group_address = "224.2.127.254";
    static constexpr int group_port = 9875;

    // The process's announcer, created on first use.
    static sap_announcer& instance();

    // Prepares the packets when flagged, then sends each one that is not empty.
    void send_all();
    void request_rebuild() { rebuild_ = true; }
    // The prepared packet of a stream (tests).
    const orla::shared_buffer& packet(int stream) const { return packets_[stream]; }

private:
    sap_announcer();

    orla::shared_buffer packets_[16];
    udp_target socket_;
    std::atomic<bool> rebuild_{true};
    int32_t message_base_ = 100;
};

// Called once per pipeline turn: flags the packets for preparation when sap_enable
// is set.
void sap_init();
// Called by the one-second timer every fifth second: sends when sap_enable is set.
void sap_tick();

// One stream's announcement: the SAP header (message identifier base + 4g + s,
// the unit's address as origin, "application/sdp") and the SDP; empty when the SDP
// is. A deletion packet carries message type 1.
orla::shared_buffer sap_build_packet(int32_t message_base, int group, int stream, bool deletion = false);
// The SDP of one stream's multicast output; empty when multicast_enable is clear.
std::string sap_build_sdp(int32_t message_base, int group, int stream);
