/*
 * Builds the Markdown reference of the web API as one string. The route list and the key tables
 * under the setter routes are looped out of api_routes() and api_keys(), while the prose on
 * access, HTTP, replies, RTSP and ONVIF is fixed text that has to be kept true by hand. For a
 * key's row, kind_text, key_range and key_notes fill one cell apiece from the key's data;
 * key_notes also consults the stored settings and the rules that join outputs to their targets.
 * Nothing is kept between calls but the two view texts that shown_elsewhere renders once.
 */
#include "web/api_reference.h"

#include "core/secret_params.h"
#include "core/settings_xml.h"
#include "web/api_joined_rules.h"
#include "web/api_keys.h"
#include "web/web_api_routes.h"

namespace {

const char* kind_text(const api_key& key)
{
    // Tested before the kind, because an action key also carries a kind, and the switch below
    // would describe it as a value that is stored.
    if (key.is_action()) return "action (1 runs it once, 0 does nothing; nothing is stored)";
    switch (key.kind) {
    case api_kind::integer: return "number";
    // The conditional covers the two ways a flag reads numbers. With api_any_on a 5 counts as on
    // and is kept as 1, which given_word in the setter check mirrors by turning a nonzero number
    // into 1.
    case api_kind::flag: return key.flags & api_any_on ? "switch (0 off, other numbers on: stored as 1)" : "switch (0 off, 1 on)";
    case api_kind::text: return "text";
    case api_kind::ip: return "IPv4 address";
    case api_kind::choice: return "choice";
    }
    // Reached only for a kind outside the cases above. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point here when api_kind grows.
    return "text";
}

// Fills the Range cell. The order of the tests matters: min and max mean record numbers for an
// index but a length for a text, so the special kinds have to be sorted out before the length
// wording at the end is reached.
std::string key_range(const api_key& key)
{
    if (key.kind == api_kind::choice) {
        // A choice key with no list of its own falls through to the codec wording below, so a new
        // choice key that is not about codecs must set choices or its row will describe codecs.
        if (key.choices) return std::string("one of ") + key.choices;
        return std::string("a codec the unit encodes: 96 (H.264), 1002 (MJPEG)");
    }
    // Comes ahead of the number case so that an index keeps its own wording: min 0 and max 3 give
    // "index 0-3".
    if (key.is_index()) return "index " + std::to_string(key.min) + "-" + std::to_string(key.max);
    if (key.is_number()) {
        // The limits come from api_accepted_numbers instead of key.min and key.max, so the row
        // follows the joined rules' idea of what is taken. With lo 5, hi 60 and zero_too set, the
        // cell reads "5-60 or 0"; zero is added apart because it lies outside the span.
        const api_number_range range = api_accepted_numbers(key);
        std::string text = std::to_string(range.lo) + "-" + std::to_string(range.hi);
        if (range.zero_too) text += " or 0";
        return text;
    }
    // A min above max marks a key without a length limit, and its cell stays blank. Otherwise min
    // 1 and max 32 give "1-32 characters", or "empty or 1-32 characters" when an empty value
    // clears the key.
    if (key.min <= key.max)
        return std::string(key.flags & api_empty_clears ? "empty or " : "") + std::to_string(key.min) + "-" +
               std::to_string(key.max) + " characters";
    return "";
}

// The getter of a group or stream key that another route's view shows: a key of
// /set_output that the stream view leaves out is shown by /get_input with the rest
// of its group's record (the views list the same elements whatever the values).
const char* shown_elsewhere(const api_key& key)
{
    // Also guarantees that key.field is not null for the look-up further down. Index and unchecked
    // keys leave here too, as they have no stored value to be compared with a view.
    if (std::string(key.route) != "/set_output" || !key.field || key.is_index() || (key.flags & api_unchecked))
        return nullptr;
    // Rendered on the first call and reused for the remaining keys. Record 0 is enough, since only
    // the element names are searched and the values in the text play no part; the same holds for
    // the input view.
    static const std::string stream_view = [] {
        xml_stream xml;
        config_xml_stream(xml, 0, 0);
        return xml.str();
    }();
    static const std::string input_view = [] {
        xml_stream xml;
        config_xml_input(xml, 0);
        return xml.str();
    }();
    // The view may show a setting under another name than the setter's parameter, so both
    // spellings are tried: the settings table's shown name, or the key's name when no stored entry
    // is found, and then the key's name itself.
    const settings_key* stored = find_settings_key(key.scope, key.field);
    // The angle brackets make the search match a whole element name: "<rate>" is not found inside
    // "<rate_max>", as a bare "rate" would be.
    const std::string element = std::string("<") + (stored ? stored->shown_name() : key.name) + ">";
    const std::string named = std::string("<") + key.name + ">";
    // The null result covers two cases: the stream view already shows the key, or the input view
    // lacks it as well. In the second no getter is named, so the note is only written when the
    // element was really found in the input view.
    if (stream_view.find(element) != std::string::npos || stream_view.find(named) != std::string::npos ||
        input_view.find(element) == std::string::npos)
        return nullptr;
    return "/get_input";
}

// Collects the remarks of the Notes cell. The sequence of the tests is the sequence in the
// document, so moving one changes the output and with it the committed file's comparison.
std::string key_notes(const api_key& key)
{
    std::string notes;
    // Puts "; " before every note but the first, so that callers need not know whether theirs
    // opens the cell. An empty list of notes leaves the cell blank.
    auto add = [&](const std::string& note) { notes += (notes.empty() ? "" : "; ") + note; };
    // One side is made a std::string so that the texts are compared and not the two pointers.
    if (key.field && key.field != std::string(key.name)) add(std::string("stores `") + key.field + "`");
    if (const char* getter = shown_elsewhere(key)) add(std::string("shown by `") + getter + "`");
    // For these keys compare_stored answers a differing value with "stored VALUE" and not with a
    // refusal, so the reply can still begin with succeed.
    if (key.flags & api_adjusts) add("brought into shape by the unit; the reply says what was stored");
    // Matches compare_stored, which expects an empty field after a given "0" and so reports
    // nothing when it finds one.
    if (key.flags & api_zero_empty) add("`0` empties it");
    const bool is_text = key.kind == api_kind::text || key.kind == api_kind::ip;
    if (is_text && (key.flags & api_empty_clears)) add("empty clears it");
    // Limited to keys with a field, because a text that is only passed to the setter has no stored
    // value about which "never empty" could be said.
    if (is_text && !(key.flags & api_empty_clears) && key.field) add("never empty");
    const settings_key* stored = key.field ? find_settings_key(key.scope, key.field) : nullptr;
    // compare_stored accepts the mask as stored as given, which lets a client send back a whole
    // view without knowing the secret.
    if (stored && stored->secret()) add("`********` (the mask the views show) keeps the stored value");
    // Here only the key part of the URL is masked, so the check is on the whole text: the stored
    // URL is masked and compared with the given one. If they are equal the old URL stays; if they
    // differ and the given one still holds the mask, it is refused, as the real key would be lost.
    if (stored && is_push_url_key(key.field))
        add("the URL with its key masked as the view shows it keeps the stored URL; a changed URL needs its key");
    if (key.flags & api_modem) add("only on a unit with a modem");
    if (key.flags & api_wifi) add("only on a unit with a Wi-Fi device");
    if (key.is_index()) add("chooses the record; a missing or bad index refuses the whole request");
    // A need ties a switch to the text it depends on, and the rule is told from both ends, in the
    // switch's row and in the target's. The loop runs on after a match, so a key that occurs in
    // several needs gets a note for each of them. The match is by key name alone.
    for (const api_output_need& need : api_output_needs()) {
        if (key.name == std::string(need.enable))
            add(std::string("1 only while `") + need.target + "` is not empty and its output can open it");
        if (key.name == std::string(need.target)) {
            add(std::string("taken only in a form its output can open: ") + need.form);
            add(std::string("not emptied while `") + need.enable + "` is on");
        }
    }
    // The quoted phrases are repeated by hand from api_run_setter, which writes them into the
    // reply. Change both together, or the reference will quote a line that clients never see.
    if (key.is_action()) add("the reply's line for it says `stored nothing, the action ran` (`stored nothing, the action did not run (1 runs it)` for 0)");
    // The setter check also puts this text into reply lines. It takes "; " inside a rule as a sign
    // of several rules, and then does not name the text as the cause of a side effect unless
    // validation noted which rule applied.
    if (key.rule) add(key.rule);
    if (key.note) add(key.note);
    return notes;
}

} // namespace

// The result is meant to be compared with the committed document, so it must depend on the tables
// and the fixed text only: no time, unit state or stored value may enter it.
std::string api_reference_markdown()
{
    std::string md;
    md += "# Web API reference\n\n";
    // After a change to a key, a route or a sentence in this function the committed file has to be
    // written anew. The comparison proves only that file and function agree, not that the fixed
    // prose still describes the server.
    md += "Written by `api_reference_markdown()` from the route and setter key tables; "
          "the test `api_reference` fails when this file differs from it.\n\n";
    md += "## Access\n\n";
    md += "Every route below needs the web user's credentials (HTTP Digest or Basic, user `admin`), "
          "except `/` for the Edge browser, and none at all when `http_no_auth` is 1. Parameters come in the "
          "query (GET) or as a form body (POST); a POST's query pairs count too, read before its body's. Both are "
          "read as an HTML form is (RFC 3986 query): only `&` separates pairs, and every other byte after the "
          "path's `?` (`?`, `|`, `/`, `:`, `@`, ...) belongs to the name or value it stands in (`txt=a?b&x=1` "
          "gives txt `a?b`); `+` and `%XX` are decoded. A value is everything after the first `=` of its pair "
          "(`txt=a=b` gives `a=b`), and credentials are compared whole. "
          "Getters answer `text/xml`; setters and actions answer plain text.\n\n";
    md += "## HTTP requests\n\n"
          "The web server reads a request head by the grammar of RFC 9112: the request line `METHOD SP TARGET SP "
          "HTTP/D.D`, the method a token, the target visible ASCII characters (a path, or an absolute `http://` "
          "URL, served by its path); field lines `NAME: VALUE`, the name a token (no blank, control byte, byte "
          "of 0x80 or above or separator in it, none before the colon), the value visible characters, bytes of "
          "0x80 and above, blanks and tabs; each line ends with CR LF, and an empty line ends the head. An "
          "HTTP/1.0 request may have no field line at all. Empty lines before a request line are ignored (after "
          "a body, between pipelined requests). A body is what `Content-Length` gives, whatever the method; "
          "without one there is none.\n\n"
          "Besides the route's own reply; each reply but `413` and `501` for a method closes the connection:\n\n"
          "| Code | When |\n|---|---|\n"
          "| 400 Bad Request | the first byte that the grammar does not allow, judged as it arrives (a bare CR "
          "or LF, a folded line, a field name that is no token); two `Host` fields, none in an HTTP/1.1 "
          "request, or one that is no `host[:port]`; a target that is no path; `Content-Length` values that "
          "differ or are not all digits; `Transfer-Encoding` beside `Content-Length` or whose last coding is not "
          "`chunked` |\n"
          "| 413 Payload Too Large | a body longer than 1 MB (256 MB for an upload); it is skipped unread |\n"
          "| 414 URI Too Long | a head still within its target at 16 KB |\n"
          "| 431 Request Header Fields Too Large | a head longer than 16 KB from its request line to its empty "
          "line |\n"
          "| 501 Not Implemented | a method other than GET, HEAD and POST (its body is skipped); "
          "`Transfer-Encoding` whose last coding is `chunked` |\n"
          "| 505 HTTP Version Not Supported | a version other than HTTP/1.x (a later 1.x is read as 1.1) |\n\n";
    md += "## Setter replies\n\n";
    // These forms follow api_run_setter and its helpers. For a number key given "007", the field
    // reads back as "7"; the texts differ but both words are 7, so the line is "KEY: stored 7" and
    // the reply stays succeed. A next-start key gets ", applies at the next start" added. The
    // promise that a refused value changes nothing rests on the loop there, which restores the
    // settings and runs the setter again without the refused key.
    md += "HTTP 200 with a plain-text body. The first line is `succeed` when every given value was stored as "
          "given (or brought into shape where the key table says so), else `failed`. Then one line per key that "
          "was not stored exactly as given. Every value a line names is read back from the settings as stored "
          "after the request, the same that the getters and the settings file show:\n\n"
          "- `KEY: refused: REASON`: nothing of the value was stored and the old value is kept (empty, not a "
          "number, out of range, a switch takes 0 or 1, not an IPv4 address, unknown key, bad or missing index, "
          "codec not supported, no modem or Wi-Fi device in this unit, or a rule of the setter);\n"
          "- `KEY: stored VALUE`: the unit brought the value into shape and stored VALUE (a switch that takes "
          "other numbers as on says `stored 1`); the reply stays `succeed` for it;\n"
          "- `KEY: stored, applies at the next start` (or `KEY: stored VALUE, applies at the next start`): stored, "
          "and taken into use only when the unit starts again;\n"
          "- `KEY: stored VALUE, RULE` for a key the request did not give, or gave with a value that was refused "
          "(after its refusal): the change of another key turned it off or brought it into shape by that rule (an "
          "output that an MJPEG stream cannot carry); a setting of another route, or of another record than the "
          "request's, is named by its key in the settings file (`g1_aenc_samplerate`, `hls_splitter_time`); the "
          "reply stays `succeed` for it. Every setter applies the rules that join settings before it answers, so "
          "no value it took is rewritten later without a request;\n"
          "- `TEXT: refused: not a name=value pair`: a piece of the query or form that is no pair (`=b`, "
          "`a&=b`, a name without `=`), named by its text up to its `=` signs (what follows them shows as "
          "`***`); nothing of it was stored. Empty pieces (a trailing `&`, `&&`) are ignored beside a setting;\n"
          "- `request: refused: names no setting`: the request names no key (nothing, only empty pieces, only "
          "record indexes or credentials), and nothing was stored; each record index it gives has the line "
          "`KEY: refused: not stored because of request`;\n"
          "- `KEY: refused: not stored because of OTHER`: the request was refused whole because of the key "
          "OTHER (whose own line says why), and KEY was not stored either;\n"
          "- `tty_cmd: stored nothing, is studying` (`/set_misc` with `tty_cmd=2`): the slot asked about is "
          "being learned; `tty_cmd: refused: slot N is not the one being learned` otherwise.\n\n"
          "Every name and value a line repeats from the request shows its control bytes (CR, LF, NUL, ...) as "
          "`%XX` and a name longer than 64 bytes cut with `...` (before a UTF-8 character that would not fit "
          "whole), so that no request can add a line of its own. A rule line names the rule that changed the "
          "setting in this request, not every rule of its key.\n\n"
          "The parameters `user` and `pass` are credentials, never keys: a request that logs in with them gets "
          "the reply the same request gets with HTTP Digest.\n\n"
          "Numbers are taken only as whole decimal texts: digits, with a leading `-` only where the range goes "
          "below 0 (`-0` is refused as `not a number` for every other key, as are record indexes and choices); "
          "white space, `+`, `0x`, fractions, exponents and trailing characters are refused, as is any "
          "number outside the key's range. A number in another form than the one stored (leading zeros as in "
          "`007`, `-0` where the range goes below 0, another number than 1 for a switch that takes it as on) "
          "is stored as its value and named with it (`KEY: stored 7`); the reply stays `succeed` for it. "
          "A key without a range of its own takes the numbers of its conversion: "
          "0-4294967295, or -2147483648-2147483647 where the range column says so. An empty value clears a text "
          "key whose notes say so and is refused (`empty`) for every other key.\n\n"
          "A refused value changes nothing: the other keys of the request are stored as if it had not been "
          "sent, and every key not stored as given has its line (a text longer than its limit is refused alone). "
          "A key given twice with the same value counts once; given with different values (`5` and `05` too), "
          "it refuses the whole request (`KEY: refused: given more than once with different values`). A record "
          "index (`input`, `output`, `enc_chn`, `osd_chn`; `wifi_index` with a Wi-Fi station key; `index` with "
          "`tty_cmd`) that is missing, empty, not a number, out of range or misspelt, or a text with characters "
          "that are not allowed, refuses the whole request and nothing is stored. A request refused whole names "
          "every key it gives: the key that refused it with its reason, each other one with `refused: not "
          "stored because of KEY`. Keys marked *next start* take effect only when the unit starts again.\n\n";
    md += "## Routes\n\n| Route | Kind | Parameters | Reply |\n|---|---|---|---|\n";
    for (const api_route& route : api_routes()) {
        // A kind that is neither getter nor setter is labelled "action", so a new api_route_kind
        // would appear under that name until it gets a branch here.
        const char* kind = route.kind == api_route_kind::getter   ? "getter"
                           : route.kind == api_route_kind::setter ? "setter"
                                                                  : "action";
        // Setter rows only point to other sections: their parameters are listed from the key table
        // further down, so that a key is described in one place.
        const std::string params = route.kind == api_route_kind::setter ? "see below" : route.params;
        const std::string reply = route.kind == api_route_kind::setter ? "see Setter replies" : route.reply;
        md += std::string("| `") + route.path + "` | " + kind + " | " + (params.empty() ? "none" : params) + " | " +
              reply + " |\n";
    }
    // The leading line break leaves an empty line after the last row, which ends the Markdown
    // table; without it this paragraph would be drawn as another row.
    md += "\nUploads (update packages and logos) are multipart POSTs that log in with an `Authorization` header "
          "(HTTP Digest or Basic, user `admin`; none when `http_no_auth` is 1): the parameters `user` and `pass` "
          "do not log in an upload, which answers 401 without the header. `/up_progress?id=` follows "
          "them. The ONVIF services answer at `/onvif/services`, `/onvif/device_service`, `/onvif/Media`, "
          "`/onvif/imaging`, `/onvif/events` and `/onvif/ptz`. Live streams answer at their configured paths.\n";
    // Holds the route of the latest heading, so that a heading and a table head are written only
    // when the route changes.
    std::string route;
    for (const api_key& key : api_keys()) {
        // Relies on the keys of a route standing together in api_keys(). Keys ordered /set_output,
        // /set_osd, /set_output would give three sections, two of them with the same heading.
        if (route != key.route) {
            route = key.route;
            md += "\n### " + route + "\n\n| Key | Kind | Range | Next start | Notes |\n|---|---|---|---|---|\n";
        }
        // Cells are joined as they are, without escaping, so names, choices, rules and notes in
        // the tables must hold no "|" and no line break, either of which would split the row.
        md += std::string("| `") + key.name + "` | " + kind_text(key) + " | " + key_range(key) + " | " +
              (key.next_start() ? "yes" : "") + " | " + key_notes(key) + " |\n";
    }
    // Unlike the sections above, no table stands behind these codes. A change in the RTSP server's
    // answers has to be carried over here by hand.
    md += "\n## RTSP server replies\n\n"
          "Besides `200 OK` (for PLAY: the media of the tracks set up flows). A connection's session is in "
          "Init (none), Ready (tracks set up) or Playing; a refused request changes nothing.\n\n"
          "| Code | When |\n|---|---|\n"
          "| 400 Bad Request | a DESCRIBE or SETUP whose URL cannot be read; a request whose Content-Length "
          "cannot be read (the connection then ends) |\n"
          "| 401 Unauthorized | when RTSP needs credentials: a DESCRIBE without accepted ones, a SETUP without "
          "its own or those of an accepted DESCRIBE on its connection |\n"
          "| 404 Stream Not Found | a DESCRIBE or SETUP of a path that is no enabled stream; a PLAY of a session "
          "whose stream no longer serves it |\n"
          "| 404 Track Not Found | a SETUP of a track that the description does not name (the URL's last piece "
          "is not `track1` or `track2`) or that the stream no longer offers |\n"
          "| 454 Session Not Found | a SETUP, PLAY, TEARDOWN, GET_PARAMETER or SET_PARAMETER whose "
          "`Session` names a session that the connection does not hold (another, one torn down, one made up: "
          "the unit names sessions); a TEARDOWN without a session |\n"
          "| 455 Method Not Valid in This State | a PLAY with nothing set up; a SETUP that would add or change "
          "a track of a playing session |\n"
          "| 459 Aggregate Operation Not Allowed | a SETUP of the presentation URL, or of a track of another "
          "stream than the session's |\n"
          "| 460 Only Aggregate Operation Allowed | a PLAY or TEARDOWN of one track of a two-track session |\n"
          "| 461 Unsupported Transport | a SETUP whose transport the stream does not send (unicast UDP or "
          "interleaved TCP for a unicast stream, UDP not in TCP-only mode, multicast for a multicast stream), "
          "or one that would split a session's tracks over two transports or give both one channel or port |\n"
          "| 501 Not Implemented | PAUSE, ANNOUNCE, RECORD and any other method than OPTIONS, DESCRIBE, SETUP, "
          "PLAY, TEARDOWN and GET_PARAMETER/SET_PARAMETER, in every state |\n"
          "| 503 | a DESCRIBE, SETUP or PLAY of a stream whose encoder failed (`Encoder Failed To Start`) or whose "
          "muxers open again (`Stream Restarting`, `Retry-After: 1`); a PLAY beyond the live viewers' share "
          "of connections (`Service Unavailable`) |\n";
    // The operations are typed out as well, so one added to or dropped from the ONVIF services
    // shows up here only when this list is edited.
    md += "\n## ONVIF operations\n\n"
          "Device service: GetServices, GetCapabilities, GetDeviceInformation, GetSystemDateAndTime, "
          "SetSystemDateAndTime, GetHostname, SetHostname, GetDNS, GetNetworkInterfaces, GetNetworkProtocols, "
          "GetScopes, SetScopes, SystemReboot.\n\n"
          "Media service: GetProfiles, GetProfile, GetVideoSources, GetVideoSourceConfiguration, "
          "GetVideoSourceConfigurations, GetVideoEncoderConfiguration, GetVideoEncoderConfigurations, "
          "GetVideoEncoderConfigurationOptions, GetAudioSourceConfigurations, GetAudioEncoderConfiguration, "
          "GetAudioEncoderConfigurations, GetAudioEncoderConfigurationOptions, GetStreamUri, GetOSDs, "
          "GetOSDOptions, SetOSD, GetUsers.\n";
    return md;
}
