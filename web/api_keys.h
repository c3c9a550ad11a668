// The parameters of the settings setters, declared once per route: the API name, the
// settings key it writes (where the name differs from the stored field, this is the
// rename), its kind, its range (taken from the settings key table unless the setter
// has a rule of its own) and whether it takes effect only at the next start. The
// setters store each parameter without a rule of their own through this table (see
// store_key), and the setters' reply check, the key list served to the page and the
// API reference all read it.
#pragma once

#include "core/settings_keys.h"
#include "web/api_text_rules.h"

#include <cstdint>
#include <string>
#include <vector>

// How the page shows a parameter and how the reply check reads it.
enum class api_kind : uint8_t {
    integer, // a number
    flag,    // a switch: 0 off, 1 on (api_any_on: any other number on, stored as 1)
    text,    // a text of a text_kind
    ip,      // a dotted IPv4 address or mask
    choice,  // one of a fixed list of values
};

enum api_key_flags : unsigned {
    api_next_start = 1, // takes effect only at the next start of the unit
    api_adjusts = 2,    // the setter brings the value into shape by design; the reply then says what it stored
    api_unchecked = 4,  // no stored field to compare with (a control word, a secret or a derived choice)
    api_selects = 8,    // selects the record the other parameters address; a bad index refuses the request
    api_zero_empty = 16, // "0" stands for an empty text
    api_empty_clears = 32, // an empty text clears the setting (secrets, shown texts, push URLs)
    api_signed = 64,     // the setter reads the number with the atoi rule though its field is unsigned
    api_any_on = 128,    // a switch that takes any other number as on, stores 1 and says so
    api_modem = 256,     // taken only on a unit with a modem
    api_wifi = 512,      // taken only on a unit with a Wi-Fi device
    api_needed = 1024,   // an index that the request must carry whenever it sets a key of the record
    api_action = 2048    // an action, not a setting: 1 runs it once, 0 does nothing; nothing is stored
};

struct api_key {
    const char* route;     // "/set_output"
    const char* name;      // the parameter as the API names it
    api_kind kind;
    key_scope scope;       // the record of the stored field
    const char* field;     // the stored field's name in the settings key table; nullptr for none
    unsigned flags = 0;
    text_kind text = text_kind::free_text;
    int64_t min = 1;       // a range of the setter's own; min > max: the settings key's limits
    int64_t max = 0;       // (for a text key: its length range in characters; min > max: none)
    const char* choices = nullptr; // choice keys: "english,chinese" or "96=H.264,1002=MJPEG"
    const char* rule = nullptr;    // what else the setter requires, said when it kept the old value
    const char* note = nullptr;    // what else the reference says of the key (never a reply line)

    bool next_start() const { return (flags & api_next_start) != 0; }
    bool is_index() const { return (flags & api_selects) != 0; }
    bool is_action() const { return (flags & api_action) != 0; }
    bool is_number() const { return kind == api_kind::integer || kind == api_kind::flag; }
};

// The numbers a key takes as a whole decimal text: lo..hi, and 0 besides where zero_too.
// A switch takes 0 and 1 (an api_any_on switch every number of its conversion); a key
// brought into shape takes every number of its conversion (0..4294967295, or the int
// range where the key reads signed numbers) and the setter shapes it; any other key
// takes its own range, else the settings key's limits, else its conversion's range.
struct api_number_range {
    int64_t lo = 0;
    int64_t hi = 0;
    bool zero_too = false;
};
api_number_range api_accepted_numbers(const api_key& key);

// Every setter parameter, in route order.
const std::vector<api_key>& api_keys();
// The entry of a route's parameter; nullptr when the route takes no such parameter.
const api_key* find_api_key(const std::string& route, const std::string& name);
// True when the route is a setter with keys in the table.
bool is_setter_route(const std::string& route);

// The accepted range of a number key: from the key itself or from the settings key
// table; false when the key has none. zero_too: 0 is accepted besides lo..hi.
bool api_key_range(const api_key& key, int64_t& lo, int64_t& hi, bool& zero_too);

// Why the key cannot take effect on this unit (it needs a modem or a Wi-Fi device the
// unit does not have), said as its sibling keys say it; nullptr when it can.
const char* api_key_unavailable(const api_key& key);

// Whether a text fits the key's length range in characters: always for a key without
// one; an empty text also for an api_empty_clears key.
bool api_text_length_ok(const api_key& key, const std::string& value);

// The key list for the page: <keys><key name=".." kind=".." min=".." max=".." [empty_clears="1"]
// next_start="0|1"/>..</keys>; empty_clears marks a text that an empty value clears.
std::string api_keys_xml();
