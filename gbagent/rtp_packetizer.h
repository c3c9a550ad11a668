// RTP packetiser of one media session: cuts each program-stream unit of its packer
// into RTP packets of at most 1400 payload bytes (the call's payload type for PS,
// 96 unless set; the last packet of a unit marked) and hands each packet to the
// session. Video and audio units travel in one RTP stream: one SSRC, one sequence.
#pragma once

#include "gbagent/ps_packer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Receiver of finished RTP packets.
class tiny_rtpmux_h264_handler_i {
public:
    virtual int on_rtp_video(void* packet, unsigned length, bool flag) = 0;

protected:
    ~tiny_rtpmux_h264_handler_i() = default;
};

// Byte writers: each writes at p and returns the position behind what it wrote.
unsigned char* avio_w8(unsigned char* p, unsigned value);
unsigned char* avio_wb16(unsigned char* p, unsigned value);
unsigned char* avio_wb32(unsigned char* p, uint32_t value);
unsigned char* avio_buf(unsigned char* p, const void* data, size_t length);

class tiny_rtpmux_ps : public mux_handler {
public:
    static constexpr int max_payload = 1400;

    tiny_rtpmux_ps();
    // Attaches the receiver and this packetiser to its packer.
    int set_handler(tiny_rtpmux_h264_handler_i* handler);
    // The payload type that the answer named for PS (96 until set); -1 for a
    // number that is no RTP payload type.
    int set_pt(int pt)
    {
        if (pt < 0 || pt > 127)
            return -1;
        payload_type_ = pt;
        return 0;
    }
    int push_video_data(unsigned char* data, unsigned length, unsigned ts);
    int push_audio_data(unsigned char* data, unsigned length, unsigned ts);
    int onps(unsigned char* unit, int length, unsigned timestamp) override;
    // One RTP packet: 0, or -1 when no packet memory could be had.
    int rtp_send_data(unsigned char* payload, int length, unsigned ts, int marker);
    static uint32_t sua_get_timestamp(int rate) { return mux::get_timestamp(rate); }

    uint16_t sequence() const { return seq_; }
    uint32_t ssrc() const { return ssrc_; }
    // The SSRC the platform offered, in place of the one made from the clock.
    void set_ssrc(uint32_t ssrc) { ssrc_ = ssrc; }
    void set_sequence(uint16_t seq) { seq_ = seq; }

private:
    tiny_rtpmux_h264_handler_i* handler_ = nullptr;
    int payload_type_ = 96;
    int version_ = 2;
    uint16_t seq_ = 0;
    uint32_t ssrc_;
    mux packer_;
    std::vector<unsigned char> packet_;
};
