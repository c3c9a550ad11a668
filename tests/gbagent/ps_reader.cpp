/*
 * Takes program streams and RTP packets apart again, so that tests can check what was packed with
 * a separate reader. The stream reader walks from start code to start code, gathers clocks, stream
 * types and PES payloads, and notes the order of the parts in a layout string. Malformed parts are
 * mostly counted, not fatal, so a test should check the error count before trusting the rest. RTP
 * packets are added one by one and their payloads joined in that order.
 */
#include "ps_reader.h"

namespace {

// Joins 3 + 8 + 7 + 8 + 7 bits, shifting the markers out: 21 48 D1 AC F1 gives 0x12345678.
int64_t read_pts(const uint8_t* p)
{
    return (int64_t(p[0] >> 1 & 7) << 30) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) |
           (int64_t(p[3]) << 7) | (p[4] >> 1);
}

// The 33-bit clock base only, without the extension: 45 23 46 B3 C4 gives 0x12345678.
int64_t read_scr(const uint8_t* p)
{
    return (int64_t(p[0] >> 3 & 7) << 30) | (int64_t(p[0] & 3) << 28) | (int64_t(p[1]) << 20) |
           (int64_t(p[2] >> 3) << 15) | (int64_t(p[2] & 3) << 13) | (int64_t(p[3]) << 5) | (p[4] >> 3);
}

// The entries of a program stream map's body (the bytes behind its length).
void read_map(const uint8_t* p, size_t length, ps_contents& out)
{
    if (length < 4) {
        ++out.errors;
        return;
    }
    size_t at = 4 + (size_t(p[2]) << 8 | p[3]);  // behind program_stream_info
    if (at + 2 > length) {
        ++out.errors;
        return;
    }
    // The entries end here; the CRC behind them is not read.
    const size_t end = at + 2 + (size_t(p[at]) << 8 | p[at + 1]);
    at += 2;
    if (end > length) {
        ++out.errors;
        return;
    }
    while (at + 4 <= end) {
        // Keyed by stream id: 1B E0 00 00 stores type 0x1B under 0xE0. The step below also passes
        // the entry's descriptors.
        out.stream_types[p[at + 1]] = p[at];
        at += 4 + (size_t(p[at + 2]) << 8 | p[at + 3]);
    }
}

} // namespace

ps_contents read_program_stream(const std::vector<uint8_t>& s)
{
    ps_contents out;
    size_t at = 0;
    while (at + 4 <= s.size()) {
        // Searches for the next start code byte by byte, counting an error for each byte skipped.
        if (s[at] != 0 || s[at + 1] != 0 || s[at + 2] != 1) {
            ++out.errors;
            ++at;
            continue;
        }
        const uint8_t code = s[at + 3];
        if (code == 0xBA) {
            if (at + 14 > s.size())
                break;
            out.scr.push_back(read_scr(&s[at + 4]));
            ++out.packs;
            out.layout += 'P';
            // The low three bits of byte 13 give the number of stuffing bytes.
            at += 14 + (s[at + 13] & 7);
            continue;
        }
        if (at + 6 > s.size())
            break;
        const size_t length = size_t(s[at + 4]) << 8 | s[at + 5];
        if (at + 6 + length > s.size()) {
            ++out.errors;
            break;
        }
        if (code == 0xBB) {
            ++out.system_headers;
            out.layout += 'S';
        } else if (code == 0xBC) {
            ++out.maps;
            out.layout += 'M';
            read_map(&s[at + 6], length, out);
        } else if (code >= 0xC0 && code <= 0xEF && length >= 3) {
            ps_pes pes;
            pes.stream_id = code;
            const uint8_t* h = &s[at + 6];
            // Two flag bytes, the header length byte and as many bytes as it says: 3 + 5 = 8 with
            // a PTS alone.
            const size_t header = 3 + h[2];
            if ((h[1] & 0x80) && h[2] >= 5)
                pes.pts = read_pts(h + 3);
            if (header <= length)
                pes.payload.assign(h + header, h + length);
            else
                ++out.errors;
            out.layout += code >= 0xE0 ? 'V' : 'A';
            out.pes.push_back(std::move(pes));
        } else {
            ++out.errors;
        }
        at += 6 + length;
    }
    return out;
}

void rtp_stream::add(const uint8_t* p, size_t length)
{
    // 0x80 means version 2 without padding, extension or CSRC entries, so the payload starts at
    // byte 12. A refused packet adds to none of the vectors, which keeps their indexes in step.
    if (length < 12 || p[0] != 0x80 || (p[1] & 0x7F) != 96) {
        ++bad_headers;
        return;
    }
    sequence.push_back(uint16_t(p[2] << 8 | p[3]));
    timestamps.push_back(uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]);
    ssrc.push_back(uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11]);
    markers.push_back((p[1] & 0x80) != 0);
    payload.insert(payload.end(), p + 12, p + length);
}
