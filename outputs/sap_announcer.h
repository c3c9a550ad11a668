// SAP announcements (RFC 2974) of the streams' multicast outputs to
// 224.2.127.254:9875. Every second the announcer compares each stream's
// announcement with the settings of the moment: a multicast output that starts is
// announced at once, one whose description changed is deleted (its last packet
// with the deletion flag) and announced anew under a new message identifier, and
// one that stops, or all when sap_enable is cleared, are deleted. Unchanged
// announcements are resent every fifth second while sap_enable is set.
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

    // One second's step: announces what changed or deletes what stopped; resends
    // every announcement when resend is set. Nothing announced while disabled.
    void step(bool enabled, bool resend);
    // Resends every announcement at the next step (a new turn).
    void request_rebuild() { rebuild_ = true; }
    // The prepared packet of a stream (tests).
    const orla::shared_buffer& packet(int stream) const { return packets_[stream]; }

private:
    sap_announcer();

    void send(const orla::shared_buffer& packet);

    orla::shared_buffer packets_[16];  // what is announced; empty: nothing
    std::string sdps_[16];             // their descriptions
    int32_t bases_[16];                // each stream's message identifier base
    udp_target socket_;
    std::atomic<bool> rebuild_{true};
};

// Called once per pipeline turn: flags the packets for preparation when sap_enable
// is set.
void sap_init();
// Called by the one-second timer: the announcer's step, resending on every fifth
// call.
void sap_tick();

// One stream's announcement: the SAP header (message identifier base + 4g + s,
// the unit's address as origin, "application/sdp") and the SDP; empty when the SDP
// is. A deletion packet carries message type 1.
orla::shared_buffer sap_build_packet(int32_t message_base, int group, int stream, bool deletion = false);
// The same with a given SDP (a deletion repeats what was announced).
orla::shared_buffer sap_build_packet(int32_t message_base, int group, int stream, bool deletion,
                                     const std::string& sdp);
// The SDP of one stream's multicast output; empty when multicast_enable is clear
// or the multicast carries the private packets (no media description).
std::string sap_build_sdp(int32_t message_base, int group, int stream);
