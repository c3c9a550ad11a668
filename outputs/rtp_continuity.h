// One RTP sender per track for the life of the process: every muxer that a restart
// of its stream opens (a group restart, a new size, an input that comes back) sends
// with a random SSRC, its own sequence numbers and its own time stamp origin. The
// viewers stay connected through such restarts, so each packet is rewritten on its
// way out: the first muxer's SSRC stays and sequence numbers go on by one. Time
// stamps keep one mapping to the sender reports' wall clock for the sender's life:
// a new muxer announces its own mapping in the report it sends before its first
// packet, and its time stamps are moved onto the kept one, so that the tracks of a
// stream keep their relation through every restart (the muxers of a stream map the
// capture clock to one wall clock). Without such a report, or where the mapping
// would step back, time stamps go on from the last one sent by the time that passed
// in between and the mapping starts again at the next report. The muxers' reports
// carry the counts of what was sent under the kept SSRC; their BYE (sent when a
// muxer closes) is held back, since the sender does not leave.
#pragma once

#include <cstdint>
#include <mutex>

// The RTP header fields of a packet (at least 12 bytes).
uint32_t rtp_ssrc_of(const uint8_t* packet);
uint16_t rtp_seq_of(const uint8_t* packet);
uint32_t rtp_time_of(const uint8_t* packet);

class rtp_continuity {
public:
    enum result {
        drop,        // not to be sent: RTCP of a muxer that sent no RTP yet (its first
                     // report is kept for its mapping), or a BYE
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
    // An RTCP BYE of the kept SSRC (8 bytes), for a viewer that is ended; false
    // before the first packet.
    bool goodbye(uint8_t bye[8]) const;

private:
    result rewrite_rtp(uint8_t* packet, int length, uint32_t clock_rate, int64_t now_us);
    result rewrite_rtcp(uint8_t* packet, int length, int64_t now_us);
    // The time stamp offset that puts a new muxer's first report on the kept
    // mapping; false without both.
    bool mapped_offset(uint32_t source, uint32_t clock_rate, uint32_t& offset) const;
    // Makes the pending report of source, in the kept terms, the mapping.
    void take_pending(uint32_t source, int64_t now_us);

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
    // The report of a muxer that sent no RTP yet: its SSRC, NTP and RTP times.
    bool has_pending_ = false;
    uint32_t pending_ssrc_ = 0;
    uint64_t pending_ntp_ = 0;
    uint32_t pending_rtp_ = 0;
    // The last sender report that went out: its NTP time, RTP time and when. It
    // holds the kept mapping.
    bool has_report_ = false;
    uint64_t report_ntp_ = 0;
    uint32_t report_rtp_ = 0;
    int64_t report_us_ = 0;
};


// A track's sender with the lock that the threads sending its packets share.
struct rtp_sender {
    std::mutex mutex;
    rtp_continuity continuity;
};
