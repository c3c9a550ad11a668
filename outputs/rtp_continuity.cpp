#include "outputs/rtp_continuity.h"

namespace {

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

constexpr uint8_t rtcp_sr = 200, rtcp_rr = 201, rtcp_sdes = 202, rtcp_bye = 203;

// Microseconds between two NTP times (seconds and a binary fraction), signed.
int64_t ntp_difference_us(uint64_t later, uint64_t earlier)
{
    const int64_t units = int64_t(later - earlier);
    const int64_t seconds = units / (int64_t(1) << 32);
    const int64_t fraction = units % (int64_t(1) << 32);
    return seconds * 1000000 + fraction * 1000000 / (int64_t(1) << 32);
}

} // namespace

uint32_t rtp_ssrc_of(const uint8_t* packet) { return get32(packet + 8); }
uint16_t rtp_seq_of(const uint8_t* packet) { return uint16_t(packet[2] << 8 | packet[3]); }
uint32_t rtp_time_of(const uint8_t* packet) { return get32(packet + 4); }

rtp_continuity::result rtp_continuity::rewrite(uint8_t* packet, int length, bool rtcp, uint32_t clock_rate,
                                               int64_t now_us)
{
    if (!packet || length < 8 || (packet[0] >> 6) != 2)
        return drop;
    return rtcp ? rewrite_rtcp(packet, length, now_us) : rewrite_rtp(packet, length, clock_rate, now_us);
}

rtp_continuity::result rtp_continuity::rewrite_rtp(uint8_t* packet, int length, uint32_t clock_rate,
                                                   int64_t now_us)
{
    if (length < 12)
        return drop;
    const uint32_t source = rtp_ssrc_of(packet);
    const uint16_t seq = rtp_seq_of(packet);
    const uint32_t ts = rtp_time_of(packet);
    result r = same_source;
    if (!started_) {
        // The first muxer's packets go out as they are.
        started_ = true;
        ssrc_ = source;
        source_ssrc_ = source;
        seq_offset_ = 0;
        ts_offset_ = 0;
        take_pending(source, now_us);
    } else if (source != source_ssrc_) {
        // A new muxer: its first packet follows the last one sent, one sequence
        // number on, at the time that the kept mapping gives it.
        const uint32_t rate = clock_rate ? clock_rate : 90000;
        uint32_t mapped = 0;
        if (mapped_offset(source, rate, mapped) && int32_t(ts + mapped - last_ts_) > 0) {
            ts_offset_ = mapped;
        } else {
            // As much later in time as has passed (at least one tick); the mapping
            // starts again at this muxer's next report.
            const int64_t elapsed_us = now_us > last_us_ ? now_us - last_us_ : 0;
            uint64_t ticks = uint64_t(elapsed_us) * rate / 1000000;
            if (ticks < 1)
                ticks = 1;
            if (ticks > 0x3FFFFFFF)
                ticks = 0x3FFFFFFF;  // stays a step forward for a 32-bit receiver
            ts_offset_ = uint32_t(last_ts_ + uint32_t(ticks)) - ts;
            has_report_ = false;
            take_pending(source, now_us);
        }
        source_ssrc_ = source;
        seq_offset_ = uint16_t(uint16_t(last_seq_ + 1) - seq);
        r = new_source;
    }
    has_pending_ = false;
    const uint16_t out_seq = uint16_t(seq + seq_offset_);
    const uint32_t out_ts = ts + ts_offset_;
    packet[2] = uint8_t(out_seq >> 8);
    packet[3] = uint8_t(out_seq);
    put32(packet + 4, out_ts);
    put32(packet + 8, ssrc_);
    last_seq_ = out_seq;
    // Packets of one picture share a time stamp; one that would step back (a muxer's
    // own reordering) keeps the latest as the base of the next source.
    if (int32_t(out_ts - last_ts_) > 0 || r != same_source || packets_ == 0)
        last_ts_ = out_ts;
    last_us_ = now_us;
    ++packets_;
    const int header = 12 + 4 * (packet[0] & 0x0F);
    if (length > header)
        octets_ += uint32_t(length - header);
    return r;
}

rtp_continuity::result rtp_continuity::rewrite_rtcp(uint8_t* packet, int length, int64_t now_us)
{
    // A compound packet: walk its parts. A BYE or a part of another sender holds
    // the whole packet back; the report of a muxer that has sent no RTP yet is
    // kept for its mapping.
    if (!started_ || get32(packet + 4) != source_ssrc_) {
        if (packet[1] == rtcp_sr && length >= 28) {
            has_pending_ = true;
            pending_ssrc_ = get32(packet + 4);
            pending_ntp_ = uint64_t(get32(packet + 8)) << 32 | get32(packet + 12);
            pending_rtp_ = get32(packet + 16);
        }
        return drop;
    }
    for (int at = 0; at + 8 <= length;) {
        uint8_t* p = packet + at;
        const int size = 4 * ((p[2] << 8 | p[3]) + 1);
        if ((p[0] >> 6) != 2 || at + size > length)
            return drop;
        const uint8_t type = p[1];
        if (type == rtcp_bye)
            return drop;
        if (type == rtcp_sr || type == rtcp_rr || type == rtcp_sdes) {
            if (get32(p + 4) != source_ssrc_)
                return drop;
            put32(p + 4, ssrc_);
        }
        if (type == rtcp_sr && size >= 28) {
            put32(p + 16, get32(p + 16) + ts_offset_);
            put32(p + 20, packets_);
            put32(p + 24, octets_);
            has_report_ = true;
            report_ntp_ = uint64_t(get32(p + 8)) << 32 | get32(p + 12);
            report_rtp_ = get32(p + 16);
            report_us_ = now_us;
        }
        at += size;
    }
    return same_source;
}

bool rtp_continuity::mapped_offset(uint32_t source, uint32_t clock_rate, uint32_t& offset) const
{
    if (!has_pending_ || pending_ssrc_ != source || !has_report_)
        return false;
    // The kept mapping's RTP time at the new muxer's report, less the muxer's own.
    const int64_t us = ntp_difference_us(pending_ntp_, report_ntp_);
    const int64_t ticks = us / 1000000 * int64_t(clock_rate) + us % 1000000 * int64_t(clock_rate) / 1000000;
    offset = uint32_t(report_rtp_ + uint32_t(ticks)) - pending_rtp_;
    return true;
}

void rtp_continuity::take_pending(uint32_t source, int64_t now_us)
{
    if (!has_pending_ || pending_ssrc_ != source)
        return;
    has_report_ = true;
    report_ntp_ = pending_ntp_;
    report_rtp_ = pending_rtp_ + ts_offset_;
    report_us_ = now_us;
}

bool rtp_continuity::goodbye(uint8_t bye[8]) const
{
    if (!started_)
        return false;
    bye[0] = 0x81;  // one source
    bye[1] = rtcp_bye;
    bye[2] = 0;
    bye[3] = 1;  // length in words, less one
    put32(bye + 4, ssrc_);
    return true;
}

bool rtp_continuity::current_report(uint8_t report[28], uint32_t clock_rate, int64_t now_us) const
{
    if (!has_report_)
        return false;
    const uint64_t elapsed_us = uint64_t(now_us > report_us_ ? now_us - report_us_ : 0);
    // NTP time: seconds in the high word, binary fraction in the low one.
    const uint64_t ntp = report_ntp_ + (elapsed_us / 1000000 << 32) + ((elapsed_us % 1000000) << 32) / 1000000;
    const uint32_t rtp = report_rtp_ + uint32_t(elapsed_us * (clock_rate ? clock_rate : 90000) / 1000000);
    report[0] = 0x80;
    report[1] = rtcp_sr;
    report[2] = 0;
    report[3] = 6;  // length in words, less one
    put32(report + 4, ssrc_);
    put32(report + 8, uint32_t(ntp >> 32));
    put32(report + 12, uint32_t(ntp));
    put32(report + 16, rtp);
    put32(report + 20, packets_);
    put32(report + 24, octets_);
    return true;
}
