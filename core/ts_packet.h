// MPEG-TS packet helpers: the 188-byte packet header, the PCR of an adaptation
// field, and a scan of a buffer of whole packets that notes when the first PCR
// was seen. Kept for diagnostics of muxed streams.
#pragma once

#include <cstddef>
#include <cstdint>

struct ts_packet_info {
    bool payload_unit_start = false;
    uint16_t pid = 0;
    // 1 payload only, 2 adaptation field only, 3 both, 0 reserved.
    int adaptation_field_control = 0;
    const uint8_t* adaptation = nullptr;   // the adaptation field's length byte
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
};

// Parses the header of the 188-byte packet at p; false for a packet whose sync
// byte is not 0x47 or whose adaptation field does not fit. The null PID 0x1FFF
// gives neither adaptation field nor payload.
bool parse_ts_packet(const uint8_t* p, ts_packet_info& info);

// The PCR (base x 300 + extension) of an adaptation field (its length byte
// first) whose PCR flag is set; false otherwise.
bool read_pcr(const uint8_t* adaptation, uint64_t& pcr);
// Writes pcr into an adaptation field that carries one; false otherwise.
bool write_pcr(uint8_t* adaptation, uint64_t pcr);

// Parses every packet of a buffer of whole packets, printing "### Error
// interpreting TS packet" for a bad one; remembers the wall-clock time (us)
// at which the first PCR was seen.
void scan_ts_buffer(const uint8_t* data, size_t length);
// That time, 0 before any PCR.
int64_t first_pcr_wall_time_us();
