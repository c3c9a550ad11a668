/*
 * Runs as a chain of direct calls: a push goes to packer_, which calls back onps with the finished
 * unit, and rtp_send_data puts a 12-byte header before each slice and hands it to handler_.
 * set_handler must come before the first push, or the packer has nobody to give its units to.
 * Sequence number, SSRC and packet buffer are shared by audio and video.
 */
#include "gbagent/rtp_packetizer.h"

#include <cstring>
#include <ctime>
#include <new>

unsigned char* avio_w8(unsigned char* p, unsigned value)
{
    *p++ = static_cast<unsigned char>(value);
    return p;
}

unsigned char* avio_wb16(unsigned char* p, unsigned value)
{
    // avio_w8 keeps only the low 8 bits, so the low byte needs no mask.
    p = avio_w8(p, value >> 8);
    return avio_w8(p, value);
}

unsigned char* avio_wb32(unsigned char* p, uint32_t value)
{
    p = avio_wb16(p, value >> 16);
    return avio_wb16(p, value & 0xFFFF);
}

unsigned char* avio_buf(unsigned char* p, const void* data, size_t length)
{
    std::memcpy(p, data, length);
    return p + length;
}

tiny_rtpmux_ps::tiny_rtpmux_ps() : ssrc_(static_cast<uint32_t>(std::time(nullptr))) {}

int tiny_rtpmux_ps::set_handler(tiny_rtpmux_h264_handler_i* handler)
{
    handler_ = handler;
    // The packer keeps a pointer to this object, so a copied or moved packetiser would need
    // set_handler again.
    packer_.load(this);
    return 0;
}

int tiny_rtpmux_ps::push_video_data(unsigned char* data, unsigned length, unsigned ts)
{
    return packer_.pushVideo(data, static_cast<int>(length), ts);
}

int tiny_rtpmux_ps::push_audio_data(unsigned char* data, unsigned length, unsigned ts)
{
    return packer_.pushAudio(data, static_cast<int>(length), ts);
}

int tiny_rtpmux_ps::onps(unsigned char* unit, int length, unsigned timestamp)
{
    // Strictly greater, so the last slice is never empty and always gets the marker: 2800 bytes
    // give two packets, 3000 give 1400, 1400 and a marked 200.
    while (length > max_payload) {
        rtp_send_data(unit, max_payload, timestamp, 0);
        unit += max_payload;
        length -= max_payload;
    }
    if (length > 0)
        rtp_send_data(unit, length, timestamp, 1);
    return 0;
}

int tiny_rtpmux_ps::rtp_send_data(unsigned char* payload, int length, unsigned ts, int marker)
{
    // One packet buffer reused for every packet: the packet is handed on and
    // finished with before the next one is written.
    if (packet_.size() < static_cast<size_t>(length) + 12) {
        try {
            packet_.resize(static_cast<size_t>(length) + 12);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    unsigned char* p = packet_.data();
    p = avio_w8(p, static_cast<unsigned>(version_ << 6));
    p = avio_w8(p, static_cast<unsigned>((marker ? 0x80 : 0) | (payload_type_ & 0x7F)));
    p = avio_wb16(p, seq_);
    p = avio_wb32(p, ts);
    p = avio_wb32(p, ssrc_);
    avio_buf(p, payload, static_cast<size_t>(length));
    // The length is passed explicitly because packet_ only grows and may be longer than this
    // packet.
    if (handler_)
        handler_->on_rtp_video(packet_.data(), static_cast<unsigned>(length) + 12, true);
    // Wraps from 65535 to 0, as RTP sequence numbers do.
    seq_ = static_cast<uint16_t>(seq_ + 1);
    return 0;
}
