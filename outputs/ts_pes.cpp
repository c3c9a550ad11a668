/*
 * Turns one frame into a chain of PES packets. EStoPES first puts stored extradata and an access
 * unit delimiter in front where the codec needs them, then splits the result by the payload limit
 * and has pes_header write each header. Only the first packet carries time stamps, but the frame's
 * duration is shared out over the block dates of the whole chain. When memory runs out the result
 * is a null chain with return value 0, so callers must look at the chain.
 */
#include "outputs/ts_pes.h"

#include <cassert>
#include <cstring>

namespace {

// A 33-bit time stamp in the 5-byte form: prefix nibble, then the three parts each
// followed by a marker bit.
void put_timestamp(uint8_t* p, int prefix, int64_t ts)
{
    // Stamps wrap at 33 bits. With prefix 2, the value 90000 becomes 21 00 05 BF 21.
    uint64_t v = uint64_t(ts) & 0x1FFFFFFFFull;
    p[0] = uint8_t(prefix << 4 | ((v >> 29) & 0x0E) | 1);
    p[1] = uint8_t(v >> 22);
    p[2] = uint8_t(((v >> 14) & 0xFE) | 1);
    p[3] = uint8_t(v >> 7);
    p[4] = uint8_t(((v << 1) & 0xFE) | 1);
}

// Writes the PES header into hdr (at most 64 bytes) and returns its length.
int pes_header(uint8_t* hdr, int64_t pts, int64_t dts, int stream_id, size_t payload, bool video_other,
               int data_alignment, int header_size)
{
    const bool extended = (stream_id >> 8) == 0xFD;
    const bool private1 = (stream_id >> 8) == 0xBD;
    const int sub_id = stream_id & 0xFF;
    int sub_bytes = 0;
    // Sub-stream ids 0x80 to 0x8F get the id and three zero bytes, others the id alone.
    if (private1)
        sub_bytes = (sub_id & 0xF0) == 0x80 ? 4 : 1;

    int pts_dts = 0;
    // Zero means no stamp. Equal stamps are sent as a PTS alone, except for video other than mpgv,
    // which gets both.
    if (pts > 0 && dts > 0 && (pts != dts || video_other))
        pts_dts = 0xC0;
    else if (pts > 0)
        pts_dts = 0x80;
    // A given header_size replaces the computed one and must have room for the stamps; what they
    // leave over is stuffed below.
    int data_length = header_size > 0 ? header_size : (pts_dts == 0xC0 ? 10 : pts_dts == 0x80 ? 5 : 0);
    if (extended)
        data_length += 3;

    hdr[0] = 0;
    hdr[1] = 0;
    hdr[2] = 1;
    hdr[3] = uint8_t(extended ? 0xFD : private1 ? 0xBD : stream_id);
    // Counts what follows the length field: two flag bytes, the header length byte, the optional
    // fields, the sub-stream bytes and the payload. 1000 bytes with only a PTS give 1008.
    size_t packet_length = payload + 3 + size_t(data_length) + size_t(sub_bytes);
    // Zero means unbounded, which MPEG-2 allows only for video in a transport stream; EStoPES caps
    // the limit of other streams so that they don't get here.
    if (payload > PES_PAYLOAD_SIZE_MAX)
        packet_length = 0;
    hdr[4] = uint8_t(packet_length >> 8);
    hdr[5] = uint8_t(packet_length);
    hdr[6] = uint8_t(0x80 | (data_alignment ? 0x04 : 0));
    hdr[7] = uint8_t(pts_dts | (extended ? 0x01 : 0));
    hdr[8] = uint8_t(data_length);
    int at = 9;
    // The sub-stream bytes lie beyond this end because they belong to the payload, not to the
    // header.
    const int end = 9 + data_length;
    if (pts_dts == 0xC0) {
        put_timestamp(hdr + at, 0x3, pts);
        put_timestamp(hdr + at + 5, 0x1, dts);
        at += 10;
    } else if (pts_dts == 0x80) {
        put_timestamp(hdr + at, 0x2, pts);
        at += 5;
    }
    if (extended) {
        hdr[at++] = 0x0F; // reserved bits and PES_extension_flag_2
        hdr[at++] = 0x81; // marker and PES_extension_field_length 1
        hdr[at++] = uint8_t(sub_id & 0x7F); // stream_id_extension
    }
    while (at < end)
        hdr[at++] = 0xFF;
    if (private1) {
        hdr[at++] = uint8_t(sub_id);
        for (int i = 1; i < sub_bytes; ++i)
            hdr[at++] = 0;
    }
    return at;
}

// The H.264 frame lacks an access unit delimiter: the unit after its first
// 00 00 01 (a code ending at offset 2 or later) is not of type 9 and its header
// byte lies at least 4 bytes before the end.
bool needs_aud(const block_t* b)
{
    const uint8_t* p = b->p_buffer;
    for (size_t i = 2; i < b->i_buffer; ++i) {
        if (p[i - 2] == 0 && p[i - 1] == 0 && p[i] == 1) {
            const size_t header = i + 1;
            return header + 4 <= b->i_buffer && (p[header] & 0x1F) != 9;
        }
    }
    return false;
}

} // namespace

int EStoPES(block_t** result, block_t* block, const es_format_t* format, int stream_id, int mpeg2,
            int data_alignment, int header_size, int max_pes_size)
{
    assert(header_size >= 0 && "i_header_size >= 0");
    assert(max_pes_size >= 0 && "i_max_pes_size >= 0");
    *result = nullptr;
    const uint32_t codec = format->i_codec;
    const bool video = format->i_cat == VIDEO_ES;
    size_t limit = size_t(max_pes_size);
    if (limit == 0 || (limit > PES_PAYLOAD_SIZE_MAX && !video))
        limit = PES_PAYLOAD_SIZE_MAX;

    if ((codec == fourcc("mp4v") || codec == fourcc("h264") || codec == fourcc("hevc")) &&
        (block->i_flags & BLOCK_FLAG_TYPE_I) && format->i_extra > 0) {
        size_t old = block->i_buffer;
        block = block_Realloc(block, ptrdiff_t(format->i_extra), old);
        if (!block)
            return 0;
        memcpy(block->p_buffer, format->p_extra, format->i_extra);
    }
    // Runs after the extradata is in place, so the delimiter lands ahead of the parameter sets,
    // and a delimiter that opens the extradata is noticed.
    if (codec == fourcc("h264") && needs_aud(block)) {
        static const uint8_t aud[6] = {0, 0, 0, 1, 0x09, 0xF0};
        block = block_Realloc(block, sizeof aud, block->i_buffer);
        if (!block)
            return 0;
        memcpy(block->p_buffer, aud, sizeof aud);
    }

    // Microseconds to the 90 kHz clock: 1000000 becomes 90000.
    const int64_t pts = block->i_pts > 0 ? block->i_pts * 9 / 100 : 0;
    const int64_t dts = block->i_dts > 0 ? block->i_dts * 9 / 100 : 0;
    const bool video_other = video && codec != fourcc("mpgv");
    const int64_t first_dts = block->i_dts;
    const int64_t length = block->i_length;

    // The first packet keeps the frame's own block (its header goes in front);
    // the later ones are new blocks, built first from the frame's data.
    const size_t total = block->i_buffer;
    const size_t first_payload = total < limit ? total : limit;
    uint8_t hdr[64];
    block_t* later = nullptr;
    block_t** tail = &later;
    int count = 1;
    // 150000 bytes with a limit of 65500 are split into 65500, 65500 and 19000. The copies must be
    // made before the frame's block is cut down to the first payload.
    for (size_t at = first_payload; at < total; at += limit) {
        size_t payload = total - at < limit ? total - at : limit;
        int hlen = pes_header(hdr, 0, 0, stream_id, payload, video_other, data_alignment, header_size);
        block_t* next = block_Alloc(size_t(hlen) + payload);
        if (!next) {
            block_ChainRelease(later);
            block_Release(block);
            return 0;
        }
        memcpy(next->p_buffer, hdr, size_t(hlen));
        memcpy(next->p_buffer + hlen, block->p_buffer + at, payload);
        // Only the first packet may keep the I-frame mark, or one key frame would look like
        // several.
        next->i_flags = block->i_flags & ~BLOCK_FLAG_TYPE_I;
        *tail = next;
        tail = &next->p_next;
        ++count;
    }
    int hlen = pes_header(hdr, pts, dts, stream_id, first_payload, video_other, data_alignment, header_size);
    block_t* chain = block_Realloc(block, hlen, first_payload);
    if (!chain) {
        block_ChainRelease(later);
        return 0;
    }
    memcpy(chain->p_buffer, hdr, size_t(hlen));
    chain->p_next = later;
    // A length of 40000 in 3 packets gives steps of 13333, so the dates are offset by 0, 13333 and
    // 26666; the remainder is dropped. These are block dates only; the headers are already
    // written.
    int k = 0;
    for (block_t* b = chain; b; b = b->p_next, ++k) {
        b->i_dts = first_dts + k * (length / count);
        b->i_length = length / count;
    }
    (void)mpeg2;
    *result = chain;
    return 0;
}
