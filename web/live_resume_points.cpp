#include "web/live_resume_points.h"

#include <cstring>

#include "core/media_words.h"
#include "web/private_packet.h"

namespace {

constexpr size_t ts_size = 188;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

} // namespace

bool ts_packet_starts(const uint8_t* p, bool random_access, bool audio_only)
{
    if (p[0] != 0x47 || !(p[1] & 0x40))
        return false;
    const int control = (p[3] >> 4) & 3;
    size_t payload = 4;
    if (control == 3) {
        const size_t field = p[4];
        if (random_access && (field == 0 || !(p[5] & 0x40)))
            return false;
        payload = 5 + field;
    } else if (control != 1 || random_access) {
        return false; // a random access point has an adaptation field and a payload
    }
    if (payload + 4 > ts_size)
        return false;
    const uint8_t* pes = p + payload;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
        return false;
    return audio_only || (pes[3] >= 0xE0 && pes[3] <= 0xEF);
}

namespace {

size_t first_ts_start(const uint8_t* data, size_t length, bool random_access, bool audio_only)
{
    for (size_t at = 0; at + ts_size <= length; at += ts_size)
        if (ts_packet_starts(data + at, random_access, audio_only))
            return at;
    return length;
}

// The boxes inside [data, end): calls visit(type, body, body_end) for each whole
// box until it returns false; false when a box runs past the end.
template <typename Visit>
bool each_box(const uint8_t* data, const uint8_t* end, Visit visit)
{
    while (end - data >= 8) {
        const uint32_t size = be32(data);
        if (size < 8 || size > size_t(end - data))
            return false;
        if (!visit(data + 4, data + 8, data + size))
            return true;
        data += size;
    }
    return true;
}

// The flags of the first sample of a track fragment; false when the fragment does
// not say (the defaults of the init segment then apply).
bool first_sample_flags(const uint8_t* traf, const uint8_t* end, uint32_t& flags)
{
    bool have_default = false, have_first = false;
    uint32_t default_flags = 0, first = 0;
    each_box(traf, end, [&](const uint8_t* type, const uint8_t* body, const uint8_t* body_end) {
        const size_t length = size_t(body_end - body);
        if (length < 8)
            return true;
        const uint32_t box_flags = be32(body) & 0xFFFFFF;
        if (memcmp(type, "tfhd", 4) == 0) {
            size_t at = 8; // version, flags, track id
            at += (box_flags & 0x1) ? 8 : 0;
            at += (box_flags & 0x2) ? 4 : 0;
            at += (box_flags & 0x8) ? 4 : 0;
            at += (box_flags & 0x10) ? 4 : 0;
            if ((box_flags & 0x20) && at + 4 <= length) {
                default_flags = be32(body + at);
                have_default = true;
            }
        } else if (memcmp(type, "trun", 4) == 0 && !have_first) {
            size_t at = 8; // version, flags, sample count
            at += (box_flags & 0x1) ? 4 : 0;
            if (box_flags & 0x4) {
                if (at + 4 <= length) {
                    first = be32(body + at);
                    have_first = true;
                }
            } else if (box_flags & 0x400) {
                at += (box_flags & 0x100) ? 4 : 0;
                at += (box_flags & 0x200) ? 4 : 0;
                if (at + 4 <= length && be32(body + 4) > 0) {
                    first = be32(body + at);
                    have_first = true;
                }
            }
        }
        return true;
    });
    if (!have_first && !have_default)
        return false;
    flags = have_first ? first : default_flags;
    return true;
}

} // namespace

size_t ts_resume_offset(const uint8_t* data, size_t length, bool audio_only)
{
    return first_ts_start(data, length, true, audio_only);
}

size_t ts_frame_offset(const uint8_t* data, size_t length, bool audio_only)
{
    return first_ts_start(data, length, false, audio_only);
}

bool private_packet_resumes(const uint8_t* data, size_t length, bool audio_only)
{
    private_header header;
    if (!private_header_read(data, length, header))
        return false;
    if (audio_only)
        return true;
    const bool video = header.type == private_type_h264 || header.type == private_type_h265;
    return video && header.kind == frame_key;
}

bool fmp4_fragment_starts_with_key(const uint8_t* data, size_t length)
{
    if (length < 8 || memcmp(data + 4, "moof", 4) != 0)
        return false;
    const uint32_t moof_size = be32(data);
    if (moof_size < 8 || moof_size > length)
        return false;
    bool key = true;
    each_box(data + 8, data + moof_size, [&](const uint8_t* type, const uint8_t* body, const uint8_t* body_end) {
        uint32_t flags = 0;
        // Every track must start on a sync sample: audio always does, so this
        // is the video track's first picture.
        if (memcmp(type, "traf", 4) == 0 && first_sample_flags(body, body_end, flags) && (flags & 0x10000))
            key = false;
        return key;
    });
    return key;
}
