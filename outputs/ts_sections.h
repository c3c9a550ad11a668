// PSI/SI sections of the MPEG-TS writer (PAT, PMT, SDT per ISO/IEC 13818-1 and
// ETSI EN 300 468, and the Time and Date Table) and their cutting into 188-byte packets.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

enum { ts_packet_size = 188, ts_max_section = 1024 };
enum { ts_pat_pid = 0x0000, ts_sdt_pid = 0x0011, ts_tdt_pid = 0x0014, ts_null_pid = 0x1FFF };

// One table's packet stream: PID, continuity counter (15 at start, so that the first
// packet carries 0) and a pending discontinuity indicator.
struct ts_section {
    int pid = 0;
    int cc = 15;
    bool discontinuity = false;
};

using ts_packet_sink = std::function<void(const uint8_t* packet)>;

// Appends the CRC-32 (except on PID 0x0014, whose TDT has none) and cuts the section
// into packets of its PID.
void write_ts_section(ts_section& s, std::vector<uint8_t> section, const ts_packet_sink& sink);
// The two steps of write_ts_section, for a section written again and again: the
// CRC, once, and the packets, each time.
void seal_ts_section(const ts_section& s, std::vector<uint8_t>& section);
void cut_ts_section(ts_section& s, const std::vector<uint8_t>& section, const ts_packet_sink& sink);

// The long form: table_id, section_length, table_id_extension, version with
// current_next_indicator 1, section numbers 0 and the body, with 4 bytes left for the
// CRC. False (nothing built) when the section would exceed 1024 bytes.
bool build_long_section(int table_id, int extension, int version, const std::vector<uint8_t>& body,
                        bool dvb_reserved, std::vector<uint8_t>& out);

std::vector<uint8_t> pat_body(int service_id, int pmt_pid);

// One elementary stream's entry of the PMT.
struct pmt_entry {
    int stream_type;
    int pid;
    std::vector<uint8_t> descriptors;
};
// False when the streams from index *fitted on did not fit (they are left out).
bool pmt_body(int pcr_pid, const std::vector<pmt_entry>& streams, std::vector<uint8_t>& body,
              size_t* fitted);

// The SDT body with one service descriptor. Names are raw bytes; they are cut (at a
// UTF-8 character boundary) so that the descriptor's one-byte length holds them.
std::vector<uint8_t> sdt_body(int original_network_id, int service_id, int service_type,
                              const std::string& provider, const std::string& name);

// Modified Julian Date of a broken-down time (ETSI EN 300 468 Annex C).
int ts_mjd(const struct tm& t);
// The 8-byte TDT: 70 70 05, MJD, hour, minute, second in BCD.
std::vector<uint8_t> tdt_section(const struct tm& t);
