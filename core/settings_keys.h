// The one table of settings keys. Each field of the settings records is declared here
// once, with its key, type and default; the defaults, the file reader and writer and
// the XML views all walk this table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

// Which record a key fills, and so which prefix its file key carries.
enum class key_scope : uint8_t {
    system, // "name:"
    ap,     // "ap%d_name:", d = 0-2
    tty,    // "tty_cmd%d:", d = 0-19
    group,  // "g%d_name:"
    stream, // "g%d_s%d_name:"
    osd,    // "g%d_s%d_osd%d_name:"
};

enum class key_type : uint8_t { u32, i32, text, atomic_u32, atomic_i32, bytes };

// The indexes of one key family member: g is the group (or the access-point record /
// serial command for ap and tty keys), s the stream, o the overlay slot.
struct key_index {
    int g = 0;
    int s = 0;
    int o = 0;
    int id() const { return 4 * g + s; }
};

enum key_flags : unsigned {
    key_runtime = 1, // a runtime word: given its start value by default_config, never in a file
    key_secret = 2,  // a password or key: never shown by a view, never printed
    key_last = 4,    // written last, and only into /nodu/nodu.ini ("mac:")
    key_audio_out = 8, // a group's audio output switch: shown by the network and stream views, not the input view
    // A text whose empty value is a setting of its own (a cleared push URL, secret or
    // overlay text): the file's empty line is read as that value, where for any other
    // key it keeps the persistent file's value or the default.
    key_empty_ok = 16,
};

// A default: a constant number or text, or one computed from the key's indexes. For
// stream keys a text default may hold one %d, replaced by the channel id.
struct key_default {
    int64_t number = 0;
    const char* text = nullptr;
    int64_t (*number_of)(const key_index&) = nullptr;
    std::string (*text_of)(const key_index&) = nullptr;

    template <class N, std::enable_if_t<std::is_integral_v<N>, int> = 0>
    constexpr key_default(N n) : number(static_cast<int64_t>(n)) {}
    constexpr key_default(const char* t) : text(t) {}
    constexpr key_default(int64_t (*f)(const key_index&)) : number_of(f) {}
    constexpr key_default(std::string (*f)(const key_index&)) : text_of(f) {}
};

// The values a number key accepts: the settings API refuses a value outside lo..hi,
// and validation replaces a stored value below lo by `below` and one above hi by
// `above`. zero_too also accepts 0 (the keys where 0 means "as the input"). A key
// without limits (lo > hi) takes any value of its type.
struct key_limits {
    int64_t lo = 1;
    int64_t hi = 0;
    int64_t below = 0;
    int64_t above = 0;
    bool zero_too = false;

    bool any() const { return lo <= hi; }
    bool accepts(int64_t value) const { return !any() || (zero_too && value == 0) || (value >= lo && value <= hi); }
    int64_t repaired(int64_t value) const
    {
        if (accepts(value)) return value;
        return value < lo ? below : above;
    }
};
// Out of range: the nearest bound.
constexpr key_limits clamped(int64_t lo, int64_t hi) { return key_limits{lo, hi, lo, hi}; }
// Out of range: one fixed value.
constexpr key_limits within(int64_t lo, int64_t hi, int64_t fallback) { return key_limits{lo, hi, fallback, fallback}; }
// Out of range: one value below and another above.
constexpr key_limits within(int64_t lo, int64_t hi, int64_t below, int64_t above)
{
    return key_limits{lo, hi, below, above};
}

// The same, with 0 accepted as well.
constexpr key_limits or_zero(key_limits limits)
{
    limits.zero_too = true;
    return limits;
}

struct settings_key {
    const char* name; // the field's name; the file key is the scope's prefix, name and ":"
    key_scope scope;
    key_type type;
    void* (*locate)(const key_index&); // the field of the record with these indexes
    key_default def;
    unsigned flags = 0;
    key_limits limits = {};
    // The name under which the XML views and the settings API show the field, where
    // it differs from the field's own name (see shown_as); nullptr: the field's name.
    const char* shown = nullptr;

    const char* shown_name() const { return shown ? shown : name; }
    bool stored() const { return (flags & key_runtime) == 0; }
    bool secret() const { return (flags & key_secret) != 0; }
};

// A key that the views and the settings API show under another name.
constexpr settings_key shown_as(const char* shown, settings_key key)
{
    key.shown = shown;
    return key;
}

template <class T> constexpr key_type key_type_of()
{
    if constexpr (std::is_same_v<T, uint32_t>) return key_type::u32;
    else if constexpr (std::is_same_v<T, int32_t>) return key_type::i32;
    else if constexpr (std::is_same_v<T, std::string>) return key_type::text;
    else if constexpr (std::is_same_v<T, std::atomic<uint32_t>>) return key_type::atomic_u32;
    else if constexpr (std::is_same_v<T, std::atomic<int32_t>>) return key_type::atomic_i32;
    else {
        static_assert(std::is_same_v<T, std::vector<uint8_t>>, "no settings key type for this field");
        return key_type::bytes;
    }
}

// Visits every key family member in the settings writer's order (runtime words
// included, at their place in the table; "mac:" where the table lists it).
void for_each_setting(const std::function<void(const settings_key&, const key_index&)>& visit);

// Visits the keys of one scope in the table's order (runtime words included).
void for_each_key(key_scope scope, const std::function<void(const settings_key&)>& visit);

// The file key of one member: "g2_s1_venc_bitrate:".
std::string settings_key_text(const settings_key& key, const key_index& index);

// The table entry of a field by scope and name; nullptr when there is none.
const settings_key* find_settings_key(key_scope scope, const char* name);

// The table entry of a field by scope and the name the views and the settings API
// show it under; nullptr when there is none.
const settings_key* find_shown_settings_key(key_scope scope, const char* shown);

// The limits of the number setting stored at field (a field of the global settings
// records), or nullptr when the field is no key or has no limits.
const key_limits* key_limits_of(const void* field);

// Brings every number setting with limits into its range (see key_limits); true
// when one was changed. Stores only values that change.
bool apply_key_limits();

// The audio bitrates (bit/s) that an audio codec accepts and the value that
// replaces one out of range; no limits for an unknown codec.
key_limits audio_bitrate_limits(uint32_t codec);

// The sample rate (Hz) nearest to rate that the group's audio encoders open with for
// the audio codec (the higher one of two as near): AAC-LC 16000, 22050, 24000, 32000,
// 44100 or 48000; Opus 48000; HE-AAC, HE-AAC v2, MP3, MP2 and AC-3 32000, 44100 or
// 48000 (MP2, AC-3 and Opus also feed an HE-AAC twin for FLV). Codes that no encoder
// has are encoded as AAC-LC.
uint32_t audio_sample_rate_taken(uint32_t codec, uint32_t rate);

// Gives the field its default (atomic words with an atomic store).
void apply_key_default(const settings_key& key, const key_index& index);

// Upper bounds of the rates a client may set: the transport stream rate (kbit/s,
// above the largest video bitrate plus audio and overhead) and the SRT sending
// limit (bytes/s, 1 Gbit/s).
constexpr int64_t max_ts_muxrate_kbps = 120000;
constexpr int64_t max_srt_bandwidth_bytes = 125000000;

// The video codecs the unit can encode, by payload type, and their names as the
// stream view lists them ("H.264,MJPEG").
bool video_codec_encoded(uint32_t payload);
const char* video_codecs_encoded_names();

// The fixed MAC address every unit starts with.
extern const char* const default_mac;
