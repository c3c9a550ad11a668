/*
 * Picks apart 188-byte MPEG transport stream packets, reads and rewrites the PCR in their
 * adaptation field, and notes the wall-clock time at which the first PCR was seen. scan_ts_buffer
 * hands each packet to parse_ts_packet, and read_pcr then looks in the adaptation field found
 * there. The parsed pointers lead into the caller's buffer, which must outlive them. The noted
 * time is one atomic for the whole process, with 0 meaning none yet.
 */
#include "core/ts_packet.h"

#include <atomic>
#include <cstdio>
#include <sys/time.h>

namespace {

const size_t ts_packet_size = 188;
const uint16_t null_pid = 0x1FFF;
std::atomic<int64_t> first_pcr_time{0};

bool has_pcr(const uint8_t* adaptation)
{
    // Length byte, flags byte, then six PCR bytes.
    return adaptation[0] >= 7 && (adaptation[1] & 0x10);
}

} // namespace

bool parse_ts_packet(const uint8_t* p, ts_packet_info& info)
{
    info = ts_packet_info();
    if (p[0] != 0x47) {
        printf("### TS packet starts %02x, not %02x\n", p[0], 0x47);
        return false;
    }
    info.payload_unit_start = (p[1] & 0x40) != 0;
    info.pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    info.adaptation_field_control = (p[3] >> 4) & 3;
    if (info.pid == null_pid)
        return true;
    switch (info.adaptation_field_control) {
    case 0:
        printf("### Packet PID %04x has adaptation field control = 0\n"
               "    which is a reserved value (no payload, no adaptation field)\n",
               info.pid);
        break;
    case 1:
        info.payload = p + 4;
        info.payload_size = ts_packet_size - 4;
        break;
    case 2:
    case 3: {
        info.adaptation = p + 4;
        // Header, length byte and the field itself: a length of 183 fills the packet and leaves no
        // payload, 184 would run past its end and is refused.
        size_t used = 4 + 1 + info.adaptation[0];
        if (used > ts_packet_size)
            return false;
        if (info.adaptation_field_control == 3) {
            info.payload = p + used;
            info.payload_size = ts_packet_size - used;
        }
        break;
    }
    }
    return true;
}

bool read_pcr(const uint8_t* a, uint64_t& pcr)
{
    if (!has_pcr(a))
        return false;
    // The 33-bit base counts at 90 kHz and the extension at 27 MHz, hence the factor 300: base
    // 90000 becomes 27000000, one second.
    uint64_t base = static_cast<uint64_t>(a[2]) << 25 | static_cast<uint64_t>(a[3]) << 17 |
                    static_cast<uint64_t>(a[4]) << 9 | static_cast<uint64_t>(a[5]) << 1 | a[6] >> 7;
    uint64_t extension = static_cast<uint64_t>(a[6] & 1) << 8 | a[7];
    pcr = base * 300 + extension;
    return true;
}

bool write_pcr(uint8_t* a, uint64_t pcr)
{
    if (!has_pcr(a))
        return false;
    uint64_t base = (pcr / 300) & ((1ull << 33) - 1);
    uint64_t extension = pcr % 300;
    a[2] = static_cast<uint8_t>(base >> 25);
    a[3] = static_cast<uint8_t>(base >> 17);
    a[4] = static_cast<uint8_t>(base >> 9);
    a[5] = static_cast<uint8_t>(base >> 1);
    // 0x7E sets the six reserved bits between base and extension. For pcr 27000299 the base is
    // 90000 and the extension 299 (0x12B), so this byte is 0x7F and the next 0x2B.
    a[6] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | extension >> 8);
    a[7] = static_cast<uint8_t>(extension);
    return true;
}

void scan_ts_buffer(const uint8_t* data, size_t length)
{
    for (size_t at = 0; at + ts_packet_size <= length; at += ts_packet_size) {
        ts_packet_info info;
        if (!parse_ts_packet(data + at, info)) {
            puts("### Error interpreting TS packet");
            continue;
        }
        uint64_t pcr;
        // Only the presence of a PCR counts here; its value is not kept.
        if (info.adaptation && first_pcr_time.load() == 0 && read_pcr(info.adaptation, pcr)) {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            first_pcr_time.store(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec);
        }
    }
}

int64_t first_pcr_wall_time_us() { return first_pcr_time.load(); }
