// The ports the unit binds, in one table: the fixed ones of its servers and responders
// and the ones that settings choose (http_port, rtsp_port, remserial_tcp_port in
// server mode, each stream's srt_port). Two services on one port of one protocol
// cannot both bind it, and a start whose web or RTSP server cannot listen reboots the
// unit: the settings API refuses a port that another one already takes, and the
// settings validation gives such a stored port its fallback.
#pragma once

#include "core/settings_keys.h"

#include <cstdint>
#include <string>
#include <vector>

enum class port_protocol : uint8_t { tcp, udp };

// A port (or a block of ports) that the unit binds.
struct port_use {
    port_protocol protocol = port_protocol::tcp;
    uint32_t first = 0;
    uint32_t last = 0;
    std::string owner;                  // "the RTSP server's port 554", "srt_port of input 1 output 2"
    const settings_key* key = nullptr;  // the setting that chooses it; nullptr for a fixed port
    key_index index;
};

// A port setting's value as a request gives it, in place of the stored one.
struct port_value {
    const settings_key* key = nullptr;
    key_index index;
    uint32_t value = 0;
};

// Whether the settings key chooses a port that the unit binds.
bool is_listen_port_key(const settings_key& key);

// Every port the unit binds with the stored settings, with the given values in place of
// the stored ones; a port setting that binds nothing (rtsp_port 0 or 554, remserial in
// client mode) is left out.
std::vector<port_use> listen_ports(const std::vector<port_value>& given = {});

// Why value cannot be the port of the key's member: "554 is the RTSP server's port"; empty
// when no other port the unit binds on the same protocol is value (given: the other
// port values of the same request).
std::string listen_port_conflict(const settings_key& key, const key_index& index, uint32_t value,
                                 const std::vector<port_value>& given = {});

// Gives each stored port setting that another port the unit binds already takes its
// fallback (rtsp_port: 0, no second RTSP port; the others: their default, or the first
// free port above it) and prints a line naming it; the web ports first, then the RTSP
// port, the serial bridge and the SRT listeners in stream order. Under the settings
// lock; true when one changed.
bool settle_listen_ports();
