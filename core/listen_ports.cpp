/*
 * Finds clashes between the ports the unit binds by turning two tables, fixed ports and port
 * settings, into lists of port_use entries and searching them by protocol and range. One path only
 * answers: it builds the list, with a request's values laid over the stored ones, and words the
 * first clash. The other rewrites the stored settings, letting each member claim its port in table
 * order and moving those that come too late. Both leave out members that currently bind nothing.
 */
#include "core/listen_ports.h"

#include "core/settings.h"

#include <cstdio>
#include <mutex>

namespace {

// The ports the unit's own services bind whatever the settings say.
struct fixed_port {
    port_protocol protocol;
    uint32_t first;
    uint32_t last;
    const char* owner;
};

// These come first in every list that is searched for a clash, so a fixed port wins over a setting
// and is the owner named.
const fixed_port fixed_ports[] = {
    {port_protocol::tcp, 80, 80, "the web server's port"},
    {port_protocol::tcp, 554, 554, "the RTSP server's port"},
    {port_protocol::tcp, 23, 23, "telnetd's port"},
    {port_protocol::tcp, 9588, 9588, "the disk file server's port"},
    {port_protocol::udp, 3702, 3702, "WS-Discovery's port"},
    {port_protocol::udp, 34462, 34462, "the LAN finder's port"},
    {port_protocol::udp, 20080, 20179, "one of the RTSP server's RTP and RTCP ports (20080-20179)"},
};

// The settings that choose a port, in the order validation settles them.
struct port_setting {
    key_scope scope;
    const char* name;
    port_protocol protocol;
    const char* owner; // what the port is, after the key's name
};

// The order is a priority: of two settings with the same port, the earlier one keeps it. The names
// rtsp_port and remserial_tcp_port are also compared in binds and settle_listen_ports, so a
// renamed key must change there too.
const port_setting port_settings[] = {
    {key_scope::system, "http_port", port_protocol::tcp, "the web server's second port"},
    {key_scope::system, "rtsp_port", port_protocol::tcp, "the RTSP server's second port"},
    {key_scope::system, "remserial_tcp_port", port_protocol::tcp, "the serial bridge's server port"},
    {key_scope::stream, "srt_port", port_protocol::udp, "an SRT listener's port"},
};

const port_setting* setting_of(const settings_key& key)
{
    for (const port_setting& p : port_settings)
        if (p.scope == key.scope && std::string(p.name) == key.name) return &p;
    return nullptr;
}

// Signed fields convert modulo 2^32, so -1 reads as 4294967295. A key of another type reads as 0,
// which binds takes as no port.
uint32_t read_number(const settings_key& key, const key_index& index)
{
    const void* field = key.locate(index);
    switch (key.type) {
    case key_type::u32: return *static_cast<const uint32_t*>(field);
    case key_type::i32: return uint32_t(*static_cast<const int32_t*>(field));
    case key_type::atomic_u32: return static_cast<const std::atomic<uint32_t>*>(field)->load();
    case key_type::atomic_i32: return uint32_t(static_cast<const std::atomic<int32_t>*>(field)->load());
    default: return 0;
    }
}

void store_number(const settings_key& key, const key_index& index, uint32_t value)
{
    void* field = key.locate(index);
    switch (key.type) {
    case key_type::u32: *static_cast<uint32_t*>(field) = value; break;
    case key_type::i32: *static_cast<int32_t*>(field) = int32_t(value); break;
    case key_type::atomic_u32: static_cast<std::atomic<uint32_t>*>(field)->store(value); break;
    case key_type::atomic_i32: static_cast<std::atomic<int32_t>*>(field)->store(int32_t(value)); break;
    default: break;
    }
}

// The serial bridge listens in server mode (and in client mode without a remote
// server); in client mode its port is the remote server's.
bool remserial_listens()
{
    const system_config& sys = g_system_config;
    const int32_t mode = sys.remserial_server_mode;
    // Mode -1 does not listen, even with no remote server set.
    return mode != -1 && (mode == 1 || settings_text(sys.remserial_remote_server).empty());
}

// Whether the member binds value: rtsp_port 0 is no second RTSP port, and 554 is the
// first one; the serial bridge's port only while it listens.
bool binds(const port_setting& p, uint32_t value)
{
    if (value == 0) return false;
    const std::string name = p.name;
    if (name == "rtsp_port" && value == 554) return false;
    if (name == "remserial_tcp_port" && !remserial_listens()) return false;
    return true;
}

// For g 0 and s 2 this gives "srt_port of input 0 output 2 (an SRT listener's port)"; the indexes
// are printed as they are, counted from 0.
std::string member_owner(const port_setting& p, const key_index& index)
{
    std::string owner = p.name;
    if (p.scope == key_scope::stream)
        owner += " of input " + std::to_string(index.g) + " output " + std::to_string(index.s);
    return owner + " (" + p.owner + ")";
}

// Keys are compared by address, so a caller must pass the very entry that find_settings_key
// returns; a copy would match nothing and a member would clash with itself. The indexes count only
// for stream keys.
bool same_member(const settings_key* a, const key_index& ia, const settings_key* b, const key_index& ib)
{
    return a == b && (a->scope == key_scope::system || (ia.g == ib.g && ia.s == ib.s));
}

// Calls visit once for a system key and 16 times for a stream key, outputs of input 0 first. A
// table name without a settings key is skipped.
template <typename Visit> void for_each_member(const port_setting& p, Visit visit)
{
    const settings_key* key = find_settings_key(p.scope, p.name);
    if (!key) return;
    if (p.scope == key_scope::system) {
        visit(*key, key_index{});
        return;
    }
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s) visit(*key, key_index{g, s, 0});
}

// A given value hides the stored one; if a member is given twice, the first entry counts.
uint32_t value_of(const settings_key& key, const key_index& index, const std::vector<port_value>& given)
{
    for (const port_value& v : given)
        if (same_member(v.key, v.index, &key, index)) return v.value;
    return read_number(key, index);
}

const char* protocol_name(port_protocol protocol) { return protocol == port_protocol::tcp ? "TCP" : "UDP"; }

// The use of uses that takes value on the protocol, apart from the member itself.
const port_use* taken_by(const std::vector<port_use>& uses, port_protocol protocol, uint32_t value,
                         const settings_key* key, const key_index& index)
{
    for (const port_use& use : uses) {
        if (use.protocol != protocol || value < use.first || value > use.last) continue;
        if (key && use.key && same_member(use.key, use.index, key, index)) continue;
        return &use;
    }
    return nullptr;
}

std::string conflict_text(uint32_t value, const port_use& use)
{
    return std::to_string(value) + " is " + use.owner + " (" + protocol_name(use.protocol) + ")";
}

} // namespace

bool is_listen_port_key(const settings_key& key) { return setting_of(key) != nullptr; }

std::vector<port_use> listen_ports(const std::vector<port_value>& given)
{
    std::vector<port_use> uses;
    for (const fixed_port& f : fixed_ports) uses.push_back({f.protocol, f.first, f.last, f.owner, nullptr, {}});
    // Held over the whole walk, so that the list shows the settings at one moment.
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    for (const port_setting& p : port_settings)
        for_each_member(p, [&](const settings_key& key, const key_index& index) {
            const uint32_t value = value_of(key, index, given);
            if (binds(p, value)) uses.push_back({p.protocol, value, value, member_owner(p, index), &key, index});
        });
    return uses;
}

// Asking for http_port 554 finds the fixed TCP entry and returns "554 is the RTSP server's port
// (TCP)". The member itself is exempt, so giving it the port it already has is no conflict.
// Passing all port values of a request in given lets two settings swap ports, since each is then
// checked against the other's new value.
std::string listen_port_conflict(const settings_key& key, const key_index& index, uint32_t value,
                                 const std::vector<port_value>& given)
{
    const port_setting* p = setting_of(key);
    if (!p || !binds(*p, value)) return "";
    const std::vector<port_use> uses = listen_ports(given);
    const port_use* use = taken_by(uses, p->protocol, value, &key, index);
    return use ? conflict_text(value, *use) : "";
}

// Works in two passes under one lock: the first notes what each binding member holds, the second
// settles the members one by one. It changes the stored fields directly.
bool settle_listen_ports()
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    std::vector<port_use> claimed;
    for (const fixed_port& f : fixed_ports) claimed.push_back({f.protocol, f.first, f.last, f.owner, nullptr, {}});
    // A fallback also keeps off the ports that later settings hold, so that one
    // settled port moves no other.
    std::vector<port_use> held;
    for (const port_setting& p : port_settings)
        for_each_member(p, [&](const settings_key& key, const key_index& index) {
            const uint32_t value = read_number(key, index);
            // The owner stays empty because held only steers the search for a fallback and is
            // never named in a message.
            if (binds(p, value)) held.push_back({p.protocol, value, value, "", &key, index});
        });
    bool changed = false;
    for (const port_setting& p : port_settings)
        for_each_member(p, [&](const settings_key& key, const key_index& index) {
            uint32_t value = read_number(key, index);
            // A member that binds nothing keeps its stored value and claims no port.
            if (!binds(p, value)) return;
            // No member needs exempting here: claimed holds only fixed ports and members settled
            // before this one.
            const port_use* use = taken_by(claimed, p.protocol, value, nullptr, index);
            if (use) {
                const std::string why = conflict_text(value, *use);
                if (std::string(p.name) == "rtsp_port") {
                    value = 0; // no second RTSP port
                } else {
                    // The default may depend on the stream, hence number_of before the common
                    // number. If the default were 9000, with 9000 claimed and 9001 held by a later
                    // setting, the search would step to 9002.
                    value = uint32_t(key.def.number_of ? key.def.number_of(index) : key.def.number);
                    while (value < 65500 && (taken_by(claimed, p.protocol, value, nullptr, index) ||
                                             taken_by(held, p.protocol, value, &key, index)))
                        ++value;
                }
                std::string name = settings_key_text(key, index);
                name.pop_back(); // the file key's ':'
                printf("settings: %s %s; %s %u used\n", name.c_str(), why.c_str(), name.c_str(), value);
                store_number(key, index, value);
                changed = true;
                // The fallback may itself bind nothing, as rtsp_port 0 does; there is then no port
                // to claim.
                if (!binds(p, value)) return;
            }
            // Claimed with the settled value, so the members that follow keep off the new port and
            // not the old one.
            claimed.push_back({p.protocol, value, value, member_owner(p, index), &key, index});
        });
    return changed;
}
