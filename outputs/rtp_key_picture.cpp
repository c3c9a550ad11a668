#include "outputs/rtp_key_picture.h"

#include "core/media_words.h"

namespace {

// H.264 unit types that begin a key picture: an IDR slice, or the sequence
// parameter set sent in front of it.
bool h264_key_unit(int type) { return type == 5 || type == 7; }
// H.265: the IRAP pictures (BLA, IDR, CRA) and the VPS/SPS in front of them.
bool h265_key_unit(int type) { return (type >= 16 && type <= 21) || type == 32 || type == 33; }

bool h264_payload(const uint8_t* p, int n)
{
    const int type = p[0] & 0x1F;
    if (type == 28 || type == 29)  // FU-A, FU-B: the start fragment of a key unit
        return n >= 2 && (p[1] & 0x80) && h264_key_unit(p[1] & 0x1F);
    if (type == 24) {  // STAP-A: 16-bit sizes, each followed by a unit
        for (int at = 1; at + 2 < n;) {
            const int size = p[at] << 8 | p[at + 1];
            if (size == 0 || at + 2 + size > n)
                return false;
            if (h264_key_unit(p[at + 2] & 0x1F))
                return true;
            at += 2 + size;
        }
        return false;
    }
    return h264_key_unit(type);
}

bool h265_payload(const uint8_t* p, int n)
{
    if (n < 2)
        return false;
    const int type = (p[0] >> 1) & 0x3F;
    if (type == 49)  // fragmentation unit: two-byte header, then the FU header
        return n >= 3 && (p[2] & 0x80) && h265_key_unit(p[2] & 0x3F);
    if (type == 48) {  // aggregation packet: 16-bit sizes after the two-byte header
        for (int at = 2; at + 3 < n;) {
            const int size = p[at] << 8 | p[at + 1];
            if (size < 2 || at + 2 + size > n)
                return false;
            if (h265_key_unit((p[at + 2] >> 1) & 0x3F))
                return true;
            at += 2 + size;
        }
        return false;
    }
    return h265_key_unit(type);
}

} // namespace

bool rtp_is_rtcp(const uint8_t* packet, int length)
{
    if (length < 2)
        return false;
    const uint8_t type = packet[1];
    return (type >= 0xC0 && type <= 0xC3) || (type >= 0xC8 && type <= 0xD2);
}

int rtp_payload_offset(const uint8_t* packet, int* length)
{
    if (!packet || *length < 12 || (packet[0] >> 6) != 2)
        return -1;
    int at = 12 + 4 * (packet[0] & 0x0F);
    if (packet[0] & 0x10) {  // header extension: 4 bytes, then its length in words
        if (at + 4 > *length)
            return -1;
        at += 4 + 4 * (packet[at + 2] << 8 | packet[at + 3]);
    }
    if (packet[0] & 0x20)  // padding: the last byte counts it
        *length -= packet[*length - 1];
    return at < *length ? at : -1;
}

bool rtp_starts_key_picture(payload_type payload, const uint8_t* packet, int length)
{
    if (payload != payload_h264 && payload != payload_h265)
        return true;
    const int at = rtp_payload_offset(packet, &length);
    if (at < 0)
        return false;
    return payload == payload_h264 ? h264_payload(packet + at, length - at) : h265_payload(packet + at, length - at);
}
