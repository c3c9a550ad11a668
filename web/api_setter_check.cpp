#include "web/api_setter_check.h"

#include "core/secret_params.h"
#include "core/settings.h"
#include "core/settings_files.h"
#include "core/settings_validate.h"
#include "web/api_joined_rules.h"
#include "web/http_auth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace {

// The key's stored field; nullptr when it has none to compare with.
const settings_key* stored_key(const api_key& key)
{
    if (!key.field || (key.flags & api_unchecked)) return nullptr;
    return find_settings_key(key.scope, key.field);
}

key_index record_index(const api_key& key, const api_params& params)
{
    key_index index;
    const std::string route = key.route;
    index.g = api_index(params, "input");
    if (key.scope == key_scope::ap) {
        int32_t wifi = 0;
        index.g = api_int(params, "wifi_index", wifi) && wifi >= 0 && wifi <= 2 ? wifi : 0;
    }
    if (route == "/set_output") index.s = api_index(params, "output");
    if (route == "/set_osd") {
        index.s = api_index(params, "enc_chn");
        index.o = api_index(params, "osd_chn");
    }
    return index;
}

bool number_field(key_type type)
{
    return type == key_type::u32 || type == key_type::i32 || type == key_type::atomic_u32 ||
           type == key_type::atomic_i32;
}

// The stored number as the unsigned word it is kept in, and as text.
uint32_t stored_word(key_type type, const void* field)
{
    switch (type) {
    case key_type::u32: return *static_cast<const uint32_t*>(field);
    case key_type::i32: return uint32_t(*static_cast<const int32_t*>(field));
    case key_type::atomic_u32: return static_cast<const std::atomic<uint32_t>*>(field)->load();
    case key_type::atomic_i32: return uint32_t(static_cast<const std::atomic<int32_t>*>(field)->load());
    default: return 0;
    }
}

std::string stored_number_text(const settings_key& key, uint32_t word, bool reads_signed = false)
{
    const bool is_signed =
        reads_signed || key.type == key_type::i32 || key.type == key_type::atomic_i32 || key.limits.lo < 0;
    return is_signed ? std::to_string(int32_t(word)) : std::to_string(word);
}

// The word a setter stores for the given number text (which the check took as a
// whole decimal number within the key's conversion).
uint32_t given_word(const api_key& key, const std::string& value)
{
    int64_t number = 0;
    api_parse_decimal(value, number);
    if (key.kind == api_kind::flag) return number != 0 ? 1 : 0;
    return uint32_t(number);
}

const char* const changed_with_mask =
    "holds the mask of the stored URL's key but differs from the stored URL: send the changed URL with its key";

// The rule that changed the key's field in this request: the one the validation
// noted, else the key's own rule where it has only one.
const char* rule_that_applied(const api_key& key, const void* field)
{
    if (const char* noted = settings_rule_that_changed(field)) return noted;
    if (key.rule && !strstr(key.rule, "; ")) return key.rule;
    return nullptr;
}

// After the setter: "" when the field holds what was given, else the reply line's tail.
// Every value a line names is read back from the field as stored now.
std::string compare_stored(const api_key& key, const std::string& value, const api_params& params)
{
    const settings_key* stored = stored_key(key);
    if (!stored) return "";
    const void* field = stored->locate(record_index(key, params));
    std::string shown;
    if (number_field(stored->type)) {
        const uint32_t word = stored_word(stored->type, field);
        shown = stored_number_text(*stored, word, (key.flags & api_signed) != 0);
        if (shown == value) return "";
        // The number given, in another form ("007", "-0" where the range goes below 0,
        // any other number for a switch that stores 1): the line says what was stored.
        if (word == given_word(key, value)) return "stored " + shown;
    } else if (stored->type == key_type::text) {
        std::string want = value;
        if ((key.flags & api_zero_empty) && value == "0") want.clear();
        // The mask sent back keeps the stored secret.
        if (stored->secret() && is_secret_mask(value)) return "";
        const std::string now = settings_text(*static_cast<const std::string*>(field));
        if (is_push_url_key(key.field) && value.find(settings_secret_mask) != std::string::npos) {
            // A push URL shown with its key masked and sent back unchanged keeps the stored URL.
            if (masked_push_url(now) == value) return "";
            return std::string("refused: ") + changed_with_mask;
        }
        if (now == want) return "";
        if (key.flags & api_adjusts) return "stored " + now;
        if (stored->secret()) return std::string("refused: ") + (key.rule ? key.rule : "the unit keeps the stored one");
        shown = now;
    } else {
        return "";
    }
    if (key.flags & api_adjusts) return "stored " + shown;
    if (const char* rule = rule_that_applied(key, field)) return std::string("refused: ") + rule;
    if (key.rule) return std::string("refused: ") + key.rule;
    return "refused: the unit's other settings keep it at " + shown;
}

struct checked_param {
    const api_key* key;
    std::string value;
};

std::string first_line(const std::string& body) { return body.substr(0, body.find('\n')); }

// A text as a reply line shows it: control bytes (CR, LF, NUL, ...) as %XX, so that
// nothing a request sends can end a line or start one of its own.
std::string shown_text(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            shown += '%';
            shown += hex[c >> 4];
            shown += hex[c & 15];
        } else {
            shown += char(c);
        }
    }
    return shown;
}

// A name from the request as a reply line shows it: at most 64 bytes, cut before a
// UTF-8 character that would not fit whole, and escaped.
std::string shown_name(const std::string& name)
{
    if (name.size() <= 64) return shown_text(name);
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return shown_text(name.substr(0, cut) + "...");
}

// One reply line about a name: "NAME: TAIL", both escaped.
std::string reply_line(const std::string& name, const std::string& tail)
{
    return shown_name(name) + ": " + shown_text(tail) + "\n";
}

// A piece of the parameters that is no name=value pair, as a reply line names it: its
// name part as sent (shown as names are), its '=' signs, and "***" for what follows
// them, which may hold a secret.
std::string shown_piece(const std::string& piece)
{
    const size_t eq = piece.find('=');
    std::string shown = shown_name(piece.substr(0, eq));
    if (eq == std::string::npos) return shown;
    const size_t rest = piece.find_first_not_of('=', eq);
    shown += piece.substr(eq, (rest == std::string::npos ? piece.size() : rest) - eq);
    if (rest != std::string::npos) shown += "***";
    return shown;
}

// A stored field's value as a reply line shows it (a secret as the mask, an empty
// text as "empty"); "" for a field of another type.
std::string field_text(const settings_key& stored, const key_index& index)
{
    const void* field = stored.locate(index);
    if (number_field(stored.type)) return stored_number_text(stored, stored_word(stored.type, field));
    if (stored.type != key_type::text) return "";
    const std::string text = settings_text(*static_cast<const std::string*>(field));
    if (text.empty()) return "empty";
    return stored.secret() ? settings_secret_mask : text;
}

// Whether two indexes choose the same record of the scope.
bool same_record(key_scope scope, const key_index& a, const key_index& b)
{
    switch (scope) {
    case key_scope::system: return true;
    case key_scope::group:
    case key_scope::ap:
    case key_scope::tty: return a.g == b.g;
    case key_scope::stream: return a.g == b.g && a.s == b.s;
    case key_scope::osd: return a.g == b.g && a.s == b.s && a.o == b.o;
    }
    return false;
}

// The setter key that shows the field (nullptr: none); a key of the request's route
// first, and then only one that shows the record the request addresses.
const api_key* key_showing(const settings_key& stored, const key_index& index, const api_request& request,
                           bool& of_route)
{
    const api_key* other = nullptr;
    for (const api_key& key : api_keys()) {
        if (!key.field || key.is_index() || find_settings_key(key.scope, key.field) != &stored) continue;
        if (request.path == key.route && same_record(stored.scope, record_index(key, request.params), index)) {
            of_route = true;
            return &key;
        }
        if (!other) other = &key;
    }
    of_route = false;
    return other;
}

// One line per setting that the request changed but did not store as a value it
// gave (another key's change turned it off or brought it into shape, on whatever
// route or record it is), with the rule that did it. Only settings that a setter key
// shows count; a key of the request's route at its record is named by its parameter
// name, any other setting by its name in the settings file ("g1_aenc_samplerate").
std::string side_effect_lines(const std::vector<std::string>& before, const api_request& request,
                              const std::vector<std::pair<const settings_key*, key_index>>& given)
{
    std::string lines;
    for (const auto& [stored, index] : changed_settings(before)) {
        bool was_given = false;
        for (const auto& g : given) was_given |= g.first == stored && same_record(stored->scope, g.second, index);
        if (was_given) continue;
        bool of_route = false;
        const api_key* key = key_showing(*stored, index, request, of_route);
        if (!key) continue;
        std::string name = key->name;
        if (!of_route) {
            name = settings_key_text(*stored, index);
            name.pop_back(); // the file key's ':'
        }
        const char* rule = rule_that_applied(*key, stored->locate(index));
        lines += reply_line(name, "stored " + field_text(*stored, index) + ", " +
                                      (rule ? rule : "brought into shape by the unit's other settings"));
    }
    return lines;
}

} // namespace


namespace {

// Whether a request that sets this parameter must carry the index: wifi_index chooses
// the Wi-Fi station record, index the learned serial command; the other indexes
// choose the record of every other parameter of their route (a misspelt index name
// included).
bool needs_index(const api_key& index, const api_key* key)
{
    if (key && key->is_index()) return false;
    if (std::string(index.name) == "wifi_index") return key && key->scope == key_scope::ap;
    if (std::string(index.name) == "index") return key && std::string(key->name) == "tty_cmd";
    return true;
}

// The indexes that the request does not carry although it needs them, one reply line each.
std::string missing_indexes(const api_request& request)
{
    std::string lines;
    for (const api_key& index : api_keys()) {
        if (request.path != index.route || !index.is_index() || !(index.flags & api_needed)) continue;
        if (api_find(request.params, index.name)) continue;
        for (const auto& param : request.params) {
            if (is_credential_param(param.first)) continue;
            if (!needs_index(index, find_api_key(request.path, param.first))) continue;
            lines += std::string(index.name) + ": refused: missing: it chooses the record (" +
                     api_range_text(index.min, index.max) + ")\n";
            break;
        }
    }
    return lines;
}

bool refusal(const std::string& tail) { return tail.rfind("refused: ", 0) == 0; }

// For a request refused whole because of the key cause: a line for each other name it
// gives (credentials aside) that has none yet among lines.
std::string lines_not_stored_because(const api_request& request, const std::string& lines, const std::string& cause)
{
    std::set<std::string> named;
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(at, end - at);
        named.insert(line.substr(0, line.find(": ")));
        at = end + 1;
    }
    std::string more;
    const std::string tail = "refused: not stored because of " + shown_name(cause);
    for (const auto& param : request.params) {
        if (is_credential_param(param.first) || param.first == cause) continue;
        if (!named.insert(shown_name(param.first)).second) continue;
        more += reply_line(param.first, tail);
    }
    return more;
}

} // namespace

bool api_run_setter(api_handler setter, const api_request& request, api_reply& reply)
{
    if (!is_setter_route(request.path)) return setter(request, reply);
    // After a factory reset was answered nothing may change the settings that the
    // restart is to drop (a save would write the old ones back).
    if (settings_reset_pending()) {
        reply.first = "text/plain";
        reply.second = std::string("failed\nrefused: ") + settings_reset_pending_reason;
        return true;
    }
    std::string lines;
    std::set<std::string> refused;
    std::map<std::string, const std::string*> seen; // name -> its first value
    std::vector<checked_param> taken;
    bool whole = false, names_setting = false;
    std::string cause; // the key that refuses the whole request
    // Text that is no name=value pair stores nothing; the reply names it.
    for (const std::string& piece : request.malformed)
        lines += shown_piece(piece) + ": refused: not a name=value pair\n";
    // A name given twice with different values leaves it unclear which one is meant:
    // the whole request is refused. Given again with the same value, it counts once.
    for (const auto& param : request.params) {
        const auto first = seen.emplace(param.first, &param.second);
        if (first.second || *first.first->second == param.second) continue;
        lines += reply_line(param.first, "refused: given more than once with different values");
        whole = true;
        cause = param.first;
        break;
    }
    seen.clear();
    for (const auto& param : request.params) {
        if (whole) break;
        // Credentials given as parameters were checked with the request: no setting.
        if (is_credential_param(param.first)) continue;
        if (!seen.emplace(param.first, &param.second).second) continue;
        const api_key* key = find_api_key(request.path, param.first);
        names_setting |= !key || !key->is_index();
        std::string reason = key ? api_value_refusal(*key, param.second, whole) : "unknown key";
        if (reason.empty()) reason = api_joined_refusal(*key, param.second, record_index(*key, request.params), request);
        if (reason.empty()) {
            taken.push_back({key, param.second});
            continue;
        }
        lines += reply_line(param.first, "refused: " + reason);
        refused.insert(param.first);
        if (whole) cause = param.first;
    }
    // A request that names no setting (nothing, empty pieces, only record indexes or
    // credentials) stores nothing, and is not answered as if it had.
    if (!whole && !names_setting && request.malformed.empty()) {
        lines += reply_line("request", "refused: names no setting");
        whole = true;
        // The record indexes it gives are named as not stored because of it.
        cause = "request";
    }
    if (!whole) {
        const std::string missing = missing_indexes(request);
        whole = !missing.empty();
        lines += missing;
        if (whole) cause = missing.substr(0, missing.find(':'));
    }
    reply.first = "text/plain";
    if (whole) {
        // Every other key of a request refused whole has its line too.
        if (!cause.empty()) lines += lines_not_stored_because(request, lines, cause);
        printf("refused request %s: %s", masked_params(request.path).c_str(), masked_params(lines).c_str());
        reply.second = "failed\n" + lines;
        reply.second.pop_back();
        return true;
    }
    // A value the setter could not store as given (a rule of the setter, or validation
    // that joins it to other settings) is refused after the setter ran: the settings
    // are then put back as they were and the setter runs again without it, so that a
    // refusal never changes a setting.
    const std::vector<std::string> before = stored_setting_values();
    api_reply answer;
    bool handled = false;
    std::string said, notes;
    for (;;) {
        api_request kept = request;
        kept.params.clear();
        kept.malformed.clear();
        for (const auto& param : request.params)
            if (!refused.count(param.first) && !is_credential_param(param.first)) kept.params.push_back(param);
        answer = api_reply{};
        settings_rules_forget();
        handled = setter(kept, answer);
        said = first_line(answer.second);
        bool refused_now = false;
        notes.clear();
        for (const checked_param& param : taken) {
            if (refused.count(param.key->name)) continue;
            std::string tail = compare_stored(*param.key, param.value, kept.params);
            // A setter that answers "failed" names no key: the keys with a rule of their own
            // and no field to compare with are the ones it refused.
            if (tail.empty() && said == "failed" && (param.key->flags & api_unchecked) && param.key->rule)
                tail = std::string("refused: ") + param.key->rule;
            if (refusal(tail)) {
                lines += reply_line(param.key->name, tail);
                refused.insert(param.key->name);
                refused_now = true;
                continue;
            }
            if (param.key->next_start()) tail += std::string(tail.empty() ? "stored" : "") + ", applies at the next start";
            // An action stores nothing: its line says whether it ran.
            if (param.key->is_action() && said == "succeed")
                tail = param.value == "0" ? "stored nothing, the action did not run (1 runs it)"
                                          : "stored nothing, the action ran";
            if (!tail.empty()) notes += reply_line(param.key->name, tail);
        }
        if (!refused_now) break;
        restore_stored_settings(before);
    }
    // The fields stored as given, each at the record its key addresses.
    std::vector<std::pair<const settings_key*, key_index>> given;
    for (const checked_param& param : taken) {
        if (refused.count(param.key->name) || !param.key->field) continue;
        if (const settings_key* stored = find_settings_key(param.key->scope, param.key->field))
            given.emplace_back(stored, record_index(*param.key, request.params));
    }
    lines += notes + side_effect_lines(before, request, given);
    if (lines.empty()) {
        reply = answer;
        if (said == "succeed" || said == "failed") reply.first = "text/plain";
        return handled;
    }
    // Lines the setter itself wrote below its first one (a key it refused while
    // applying it) stay in the reply.
    const size_t own = answer.second.find('\n');
    if (own != std::string::npos && (said == "succeed" || said == "failed"))
        lines = answer.second.substr(own + 1) + "\n" + lines;
    const bool any_refused = lines.find(": refused: ") != std::string::npos;
    reply.second = (any_refused || said != "succeed" ? "failed\n" : "succeed\n") + lines;
    reply.second.pop_back();
    return handled;
}
