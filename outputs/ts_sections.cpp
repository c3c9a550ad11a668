// Building and packetising the MPEG-TS writer's PSI/SI sections.
#include "outputs/ts_sections.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/crc.h>
}

namespace {

// Big-endian, as multi-byte fields of a section are sent; bits above the low 16 of v are dropped.
void put16(std::vector<uint8_t>& b, unsigned v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Longest prefix of text of at most max bytes that does not split a UTF-8 character.
std::string cut_text(const std::string& text, size_t max)
{
    if (text.size() <= max)
        return text;
    // text[len] would be the first byte cut away. While it is a continuation byte (10xxxxxx), the
    // cut falls inside a character and moves back: bytes 61 C3 A9 with max 2 are cut to 61.
    size_t len = max;
    while (len > 0 && (uint8_t(text[len]) & 0xC0) == 0x80)
        --len;
    return text.substr(0, len);
}

// Two decimal digits, one per nibble, so v must lie in 0 to 99: 59 becomes 0x59.
uint8_t bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }

}  // namespace

void write_ts_section(ts_section& s, std::vector<uint8_t> section, const ts_packet_sink& sink)
{
    seal_ts_section(s, section);
    cut_ts_section(s, section, sink);
}

void seal_ts_section(const ts_section& s, std::vector<uint8_t>& section)
{
    // The last four bytes are the placeholder that build_long_section appended. They are left out
    // of the checksum and then overwritten, so sealing does not change the size.
    if (s.pid != ts_tdt_pid && section.size() >= 4) {
        // FFmpeg's table gives the MPEG-2 CRC with its bytes swapped: the lowest byte
        // is the first one on the wire.
        uint32_t crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE), UINT32_MAX, section.data(),
                              section.size() - 4);
        size_t at = section.size() - 4;
        for (int i = 0; i < 4; ++i)
            section[at + size_t(i)] = uint8_t(crc >> (8 * i));
    }
}

void cut_ts_section(ts_section& s, const std::vector<uint8_t>& section, const ts_packet_sink& sink)
{
    const uint8_t* p = section.data();
    size_t left = section.size();
    bool first = true;
    // A 200-byte section takes two packets: 183 bytes behind the 4-byte header and pointer_field,
    // then 17 bytes and 167 of 0xFF. An empty section sends nothing.
    while (left > 0) {
        uint8_t packet[ts_packet_size];
        uint8_t* q = packet;
        *q++ = 0x47;
        *q++ = uint8_t((s.pid >> 8) | (first ? 0x40 : 0));
        *q++ = uint8_t(s.pid);
        // Incremented before use, so s.cc holds the counter of the last packet sent and the next
        // section goes on from it.
        s.cc = (s.cc + 1) & 0xF;
        *q++ = uint8_t(0x10 | s.cc);
        // Adds a two-byte adaptation field (length 1, then the indicator flag) to one packet,
        // which leaves it room for two bytes less of the section.
        if (s.discontinuity) {
            packet[3] |= 0x20;
            *q++ = 1;
            *q++ = 0x80;
            s.discontinuity = false;
        }
        if (first)
            *q++ = 0;  // pointer_field
        size_t n = std::min(left, size_t(packet + ts_packet_size - q));
        memcpy(q, p, n);
        q += n;
        p += n;
        left -= n;
        memset(q, 0xFF, size_t(packet + ts_packet_size - q));
        // The packet lives on this loop's stack, so the sink has to use or copy it before it
        // returns.
        sink(packet);
        first = false;
    }
}

bool build_long_section(int table_id, int extension, int version, const std::vector<uint8_t>& body,
                        bool dvb_reserved, std::vector<uint8_t>& out)
{
    // Cleared before the size check, so a failed build leaves out empty; the ts_writer methods
    // take an empty section as nothing to send.
    out.clear();
    // 8 header bytes and 4 CRC bytes surround the body, so the largest body is 1012 bytes.
    if (body.size() + 12 > ts_max_section)
        return false;
    out.push_back(uint8_t(table_id));
    // section_length counts what follows it: 5 more header bytes, the body and the CRC. A 4-byte
    // PAT body gives 13, written as 0xB00D.
    put16(out, (dvb_reserved ? 0xF000 : 0xB000) | unsigned(body.size() + 9));
    put16(out, unsigned(extension));
    out.push_back(uint8_t(0xC1 | (version & 0x1F) << 1));
    out.push_back(0);  // section_number
    out.push_back(0);  // last_section_number
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), 4, 0);  // CRC_32, filled when written
    return true;
}

std::vector<uint8_t> pat_body(int service_id, int pmt_pid)
{
    std::vector<uint8_t> b;
    put16(b, unsigned(service_id));
    // The three bits above the 13-bit PID are reserved and set: PID 0x1000 is written as 0xF000.
    put16(b, 0xE000 | unsigned(pmt_pid));
    return b;
}

bool pmt_body(int pcr_pid, const std::vector<pmt_entry>& streams, std::vector<uint8_t>& body,
              size_t* fitted)
{
    body.clear();
    put16(body, 0xE000 | unsigned(pcr_pid));
    put16(body, 0xF000);  // program_info_length 0
    for (size_t i = 0; i < streams.size(); ++i) {
        const pmt_entry& e = streams[i];
        // An entry is 5 bytes plus its descriptors. Stopping here keeps the body within the 1012
        // bytes build_long_section accepts, and the body built so far stays usable.
        if (body.size() > 988 || body.size() + 5 + e.descriptors.size() > ts_max_section - 12) {
            *fitted = i;
            return false;
        }
        body.push_back(uint8_t(e.stream_type));
        put16(body, 0xE000 | unsigned(e.pid));
        put16(body, 0xF000 | unsigned(e.descriptors.size()));
        body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
    }
    *fitted = streams.size();
    return true;
}

std::vector<uint8_t> sdt_body(int original_network_id, int service_id, int service_type,
                              const std::string& provider, const std::string& name)
{
    // The descriptor holds service_type and two length bytes besides the names: 252
    // bytes for both. The service name keeps its bytes first.
    const std::string n = cut_text(name, 252);
    const std::string p = cut_text(provider, 252 - n.size());
    std::vector<uint8_t> b;
    put16(b, unsigned(original_network_id));
    b.push_back(0xFF);  // reserved_future_use
    put16(b, unsigned(service_id));
    b.push_back(0xFC);  // no EIT schedule, no EIT present/following
    const size_t desc_len = 3 + p.size() + n.size();
    // The loop length also counts the descriptor's tag and length bytes. With "FFmpeg" and
    // "Service01" desc_len is 3 + 6 + 9 = 18, so the loop length is 20.
    put16(b, 0x8000 | unsigned(desc_len + 2));  // running, not scrambled, loop length
    b.push_back(0x48);
    b.push_back(uint8_t(desc_len));
    b.push_back(uint8_t(service_type));
    b.push_back(uint8_t(p.size()));
    b.insert(b.end(), p.begin(), p.end());
    b.push_back(uint8_t(n.size()));
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

int ts_mjd(const struct tm& t)
{
    const int y = t.tm_year;  // years since 1900
    const int m = t.tm_mon + 1;
    // January and February count as months 13 and 14 of the year before. For 1 January 2000: 14956
    // + 1 + 36159 + 428 = 51544.
    const int l = (m == 1 || m == 2) ? 1 : 0;
    return 14956 + t.tm_mday + int((y - l) * 365.25) + int((m + 1 + l * 12) * 30.6001);
}

std::vector<uint8_t> tdt_section(const struct tm& t)
{
    const int mjd = ts_mjd(t);
    return {0x70, 0x70, 0x05, uint8_t(mjd >> 8), uint8_t(mjd), bcd(t.tm_hour), bcd(t.tm_min),
            bcd(t.tm_sec)};
}
