/*
 * Turns a video frame or audio block into one contiguous program-stream unit in buffer_ and passes
 * it to the loaded handler before the push returns. pushVideo and pushAudio read the wall clock,
 * have ps_init_info fill the header images on first use, then let ps_make_header write the headers
 * and copy the payload in behind them. Both share info_ and buffer_, so the next push overwrites
 * the unit and a handler must be done with it when onps returns. The ps_make functions check no
 * bounds; their caller must provide the room.
 */
#include "gbagent/ps_packer.h"

#include "gbagent/agent_log.h"

#include <sys/time.h>

#include <cstring>

namespace {

constexpr unsigned char video_stream_id = 0xE0;
constexpr unsigned char audio_stream_id = 0xC0;

// H.264 NAL unit types that mark the start of a key frame: IDR slice, SEI,
// sequence and picture parameter sets.
bool is_key_nal(int type)
{
    return type == 5 || type == 6 || type == 7 || type == 8;
}

} // namespace

bool ps_key_frame(const unsigned char* frame, int length)
{
    // The length test comes first because byte 4, right behind the start code, is read. The low
    // five bits are the NAL type: 0x65 gives 5 and counts as key, 0x41 gives 1 and does not.
    return frame && length > 4 && is_key_nal(frame[4] & 0x1F);
}

void ps_init_header(unsigned char* h)
{
    const unsigned char image[14] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x00, 0x5F, 0x6B, 0xF8};
    std::memcpy(h, image, sizeof image);
}

void ps_init_system_header(unsigned char* h)
{
    const unsigned char image[18] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0xCC, 0xF5,
                                     0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8, 0xC0, 0xC0, 0x20};
    std::memcpy(h, image, sizeof image);
}

void ps_init_system_map(unsigned char* m, int video_stream_type, int audio_stream_type)
{
    const unsigned char image[24] = {0x00, 0x00, 0x01, 0xBC, 0x00, 0x12, 0xE1, 0xFF, 0x00, 0x00, 0x00, 0x08,
                                     0x1B, 0xE0, 0x00, 0x00, 0x90, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(m, image, sizeof image);
    m[12] = static_cast<unsigned char>(video_stream_type);
    m[16] = static_cast<unsigned char>(audio_stream_type);
}

void ps_init_pes_header(unsigned char* h)
{
    const unsigned char image[9] = {0x00, 0x00, 0x01, video_stream_id, 0x00, 0x00, 0x88, 0x80, 0x05};
    std::memcpy(h, image, sizeof image);
}

void ps_init_pts_tag(unsigned char* tag)
{
    ps_set_pts(tag, 0);
}

void ps_init_info(ps_pkt_info& info, int video_stream_type, int audio_stream_type)
{
    // The images are built once per info, so stream types passed on later calls have no effect.
    // The caller must start with built at 0.
    if (info.built == 1)
        return;
    info.scr = 0;
    info.pts = 0;
    ps_init_header(info.ps_header);
    ps_init_system_header(info.ps_system_header);
    ps_init_system_map(info.ps_system_map, video_stream_type, audio_stream_type);
    ps_init_pes_header(info.pes_header);
    ps_init_pts_tag(info.PTS_TAG);
    info.built = 1;
}

// Overwrites bytes 4 to 9 only. For 90000 they become 44 00 16 FC 84 01.
void ps_set_system_clock_reference_base(unsigned char* h, uint32_t v)
{
    // 33-bit base (top bit 0) split 3/15/15 with marker bits, extension 0.
    h[4] = static_cast<unsigned char>(0x44 + (v >> 30) * 8 + ((v >> 28) & 3));
    h[5] = static_cast<unsigned char>((v >> 20) & 0xFF);
    h[6] = static_cast<unsigned char>(((v >> 15) & 0x1F) * 8 + 4 + ((v >> 13) & 3));
    h[7] = static_cast<unsigned char>((v >> 5) & 0xFF);
    h[8] = static_cast<unsigned char>((v & 0x1F) * 8 + 4);
    h[9] = 0x01;
}

// Splits the value 3/15/15 like the clock reference, but each group ends in a marker bit at the
// bottom of its byte, hence the + 1. For 90000 the tag is 21 00 05 BF 21.
void ps_set_pts(unsigned char* tag, uint32_t v)
{
    tag[0] = static_cast<unsigned char>(0x21 + (v >> 30) * 2);
    tag[1] = static_cast<unsigned char>((v >> 22) & 0xFF);
    tag[2] = static_cast<unsigned char>(((v >> 15) & 0x7F) * 2 + 1);
    tag[3] = static_cast<unsigned char>((v >> 7) & 0xFF);
    tag[4] = static_cast<unsigned char>((v & 0x7F) * 2 + 1);
}

int ps_make_packet_header(ps_pkt_info& info, unsigned char* out)
{
    ps_set_system_clock_reference_base(info.ps_header, info.scr);
    std::memcpy(out, info.ps_header, sizeof info.ps_header);
    return sizeof info.ps_header;
}

int ps_make_system_header(ps_pkt_info& info, unsigned char* out)
{
    std::memcpy(out, info.ps_system_header, sizeof info.ps_system_header);
    return sizeof info.ps_system_header;
}

int ps_make_system_map(ps_pkt_info& info, unsigned char* out)
{
    std::memcpy(out, info.ps_system_map, sizeof info.ps_system_map);
    return sizeof info.ps_system_map;
}

int ps_make_pes_header(ps_pkt_info& info, unsigned char* out, int remaining, int& carried, unsigned char stream_id)
{
    // The 16-bit length field also counts the 3 header bytes behind it and the 5 PTS bytes, hence
    // the 8. With 100000 bytes remaining, this packet carries 65427 and its length field says
    // 65435; the next call carries the other 34573.
    carried = remaining + 8 <= 65435 ? remaining : ps_max_pes_payload;
    const int length = carried + 8;
    info.pes_header[3] = stream_id;
    info.pes_header[4] = static_cast<unsigned char>(length >> 8);
    info.pes_header[5] = static_cast<unsigned char>(length & 0xFF);
    ps_set_pts(info.PTS_TAG, info.pts);
    std::memcpy(out, info.pes_header, sizeof info.pes_header);
    std::memcpy(out + sizeof info.pes_header, info.PTS_TAG, sizeof info.PTS_TAG);
    return 14;
}

// Returns 28 bytes of headers for a plain video or audio unit, 70 for a key unit and 14 for a
// further PES packet. carried tells the caller how many payload bytes to put behind them, and
// stays 0 for an unknown type.
int ps_make_header(ps_pkt_info& info, unsigned char* out, int remaining, uint32_t timestamp, int unit_type,
                   int& carried)
{
    carried = 0;
    int size = 0;
    switch (unit_type) {
    case ps_unit_video:
    case ps_unit_audio:
    case ps_unit_video_key:
        info.scr = timestamp;
        info.pts = timestamp;
        size += ps_make_packet_header(info, out);
        if (unit_type == ps_unit_video_key) {
            size += ps_make_system_header(info, out + size);
            size += ps_make_system_map(info, out + size);
        }
        size += ps_make_pes_header(info, out + size, remaining, carried,
                                   unit_type == ps_unit_audio ? audio_stream_id : video_stream_id);
        return size;
    // The further types ignore timestamp: the PTS comes from info.pts, so every PES packet of a
    // frame repeats the time set by its first one.
    case ps_unit_video_more:
        return ps_make_pes_header(info, out, remaining, carried, video_stream_id);
    case ps_unit_audio_more:
        return ps_make_pes_header(info, out, remaining, carried, audio_stream_id);
    default:
        return 0;
    }
}

mux::mux() : buffer_(buffer_size) {}

uint32_t mux::get_timestamp(int rate)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    const uint32_t r = static_cast<uint32_t>(rate);
    // Unsigned arithmetic lets the seconds wrap modulo 2^32. The microseconds are scaled and
    // rounded: 500000 at rate 90000 adds 45000.
    return static_cast<uint32_t>(now.tv_sec) * r +
           static_cast<uint32_t>(static_cast<double>(now.tv_usec) / 1e6 * rate + 0.5);
}

// The caller's timestamp is ignored; the unit is stamped with the time of the push.
int mux::pushVideo(unsigned char* frame, int length, unsigned)
{
    if (!frame || length <= 0)
        return 0;
    // Room for the first unit's headers and 14 bytes per further PES packet.
    const long pes_count = (static_cast<long>(length) + ps_max_pes_payload - 1) / ps_max_pes_payload;
    // 70 is the key-frame case, 14 + 18 + 24 + 14, and is used for other frames too. A frame of
    // 1048282 bytes needs 17 PES packets, so 70 + 224 + 1048282 just fills the buffer. This must
    // be checked before the loop below, which writes unchecked.
    if (70 + 14 * (pes_count - 1) + static_cast<long>(length) > buffer_size) {
        if (dropped_++ == 0)
            log_info("frame of %d bytes does not fit the packer, dropped", length);
        return 0;
    }
    const uint32_t timestamp = get_timestamp(90000);
    // Frames shorter than a start code and a NAL header count as non-key.
    const bool key = ps_key_frame(frame, length);
    ps_init_info(info_, 0x1B, 0x90);

    unsigned char* out = buffer_.data();
    int size = 0;
    int remaining = length;
    int unit_type = key ? ps_unit_video_key : ps_unit_video;
    // Only the first pass writes a pack header; later passes add bare PES packets. The loop ends
    // because both unit types used here carry at least one byte while any remain.
    while (remaining > 0) {
        int carried = 0;
        size += ps_make_header(info_, out + size, remaining, timestamp, unit_type, carried);
        std::memcpy(out + size, frame + (length - remaining), static_cast<size_t>(carried));
        size += carried;
        remaining -= carried;
        unit_type = ps_unit_video_more;
    }
    if (handler_)
        handler_->onps(out, size, timestamp);
    return 0;
}

int mux::pushAudio(unsigned char* block, int length, unsigned)
{
    if (!block || length <= 0)
        return 0;
    const uint32_t timestamp = get_timestamp(audio_clock_rate);
    // The same stream types as in pushVideo, since whichever push comes first builds the map for
    // both.
    ps_init_info(info_, 0x1B, 0x90);
    unsigned char* out = buffer_.data();
    int carried = 0;
    int size = ps_make_header(info_, out, length, timestamp, ps_unit_audio, carried);
    std::memcpy(out + size, block, static_cast<size_t>(carried));
    size += carried;
    if (handler_)
        handler_->onps(out, size, timestamp);
    return 0;
}
