// One RTP sender per track for the life of the process: every muxer that a restart
// of its stream opens (a group restart, a new size, an input that comes back) sends
// with a random SSRC, its own sequence numbers and its own time stamp origin. The
// RTSP server's clients stay connected through such restarts, so each packet is
// rewritten on its way out: the first muxer's SSRC stays, sequence numbers go on by
// one, and the time stamps go on from the last one sent by the time that passed in
// between (a jump forward, never back). The muxers' sender reports are mapped the
// same way and carry the counts of what was sent under the kept SSRC; their BYE
// (sent when a muxer closes) is held back, since the sender does not leave.
#pragma once

#include <cstdint>

// The RTP header fields of a packet (at least 12 bytes).
uint32_t rtp_ssrc_of(const uint8_t* packet);
uint16_t rtp_seq_of(const uint8_t* packet);
uint32_t rtp_time_of(const uint8_t* packet);

class rtp_continuity {
public:
    enum result {
        drop,        // not to be sent: RTCP of a muxer that sent no RTP yet, or a BYE
        same_source, // rewritten
        new_source,  // rewritten; the first packet of a muxer after an earlier one
    };

    // Rewrites an RTP or RTCP packet in place. clock_rate: the track's RTP clock
    // (Hz), needed only on a new source; now_us: a monotonic clock.
    result rewrite(uint8_t* packet, int length, bool rtcp, uint32_t clock_rate, int64_t now_us);

    // Whether rewriting this packet would start a new source (its clock rate is
    // then needed).
    bool starts_new_source(const uint8_t* packet, int length, bool rtcp) const
    {
        return started_ && !rtcp && length >= 12 && rtp_ssrc_of(packet) != source_ssrc_;
    }

    // A sender report of the kept SSRC for now, carried on from the last one a
    // muxer sent (its wall-clock and RTP times moved on by the time since), for a
    // client that starts to play: it then maps both tracks to one clock from its
    // first packet on. False while no muxer report has passed.
    bool current_report(uint8_t report[28], uint32_t clock_rate, int64_t now_us) const;

    // The kept SSRC (0 before the first packet).
    uint32_t ssrc() const { return ssrc_; }

private:
    result rewrite_rtp(uint8_t* packet, int length, uint32_t clock_rate, int64_t now_us);
    result rewrite_rtcp(uint8_t* packet, int length, int64_t now_us);

    bool started_ = false;
    uint32_t ssrc_ = 0;          // what goes out
    uint32_t source_ssrc_ = 0;   // the muxer's own, of its RTP packets
    uint16_t seq_offset_ = 0;    // added to the muxer's sequence numbers
    uint32_t ts_offset_ = 0;     // added to its time stamps
    uint16_t last_seq_ = 0;      // last sent
    uint32_t last_ts_ = 0;
    int64_t last_us_ = 0;        // when the last RTP packet went out
    uint32_t packets_ = 0;       // RTP packets and payload bytes sent under ssrc_
    uint32_t octets_ = 0;
    // The last sender report that went out: its NTP time, RTP time and when.
    bool has_report_ = false;
    uint64_t report_ntp_ = 0;
    uint32_t report_rtp_ = 0;
    int64_t report_us_ = 0;
};

