#include "web/api_reference.h"

#include "web/api_keys.h"
#include "web/web_api_routes.h"

namespace {

const char* kind_text(api_kind kind)
{
    switch (kind) {
    case api_kind::integer: return "number";
    case api_kind::flag: return "switch (0 off, other numbers on)";
    case api_kind::text: return "text";
    case api_kind::ip: return "IPv4 address";
    case api_kind::choice: return "choice";
    }
    return "text";
}

std::string key_range(const api_key& key)
{
    if (key.kind == api_kind::choice) {
        if (key.choices) return std::string("one of ") + key.choices;
        return std::string("a codec the unit encodes: 96 (H.264), 1002 (MJPEG)");
    }
    int64_t lo, hi;
    bool zero_too;
    if ((key.kind == api_kind::integer || key.kind == api_kind::flag) && api_key_range(key, lo, hi, zero_too)) {
        std::string text = std::to_string(lo) + "-" + std::to_string(hi);
        if (key.is_index()) text = "index " + text;
        return text;
    }
    return "";
}

std::string key_notes(const api_key& key)
{
    std::string notes;
    auto add = [&](const std::string& note) { notes += (notes.empty() ? "" : "; ") + note; };
    if (key.field && key.field != std::string(key.name)) add(std::string("stores `") + key.field + "`");
    if (key.flags & api_adjusts) add("brought into shape by the unit; the reply says what was stored");
    if (key.flags & api_zero_empty) add("`0` empties it");
    if (key.is_index()) add("a bad index refuses the whole request");
    if (key.rule) add(key.rule);
    return notes;
}

} // namespace

std::string api_reference_markdown()
{
    std::string md;
    md += "# Web API reference\n\n";
    md += "Written by `api_reference_markdown()` from the route and setter key tables; "
          "the test `api_reference` fails when this file differs from it.\n\n";
    md += "## Access\n\n";
    md += "Every route below needs the web user's credentials (HTTP Digest or Basic, user `admin`), "
          "except `/` for the Edge browser, and none at all when `http_no_auth` is 1. Parameters come in the "
          "query (GET) or as a form body (POST). Getters answer `text/xml`; setters and actions answer plain text.\n\n";
    md += "## Setter replies\n\n";
    md += "HTTP 200 with a plain-text body. The first line is `succeed` when every given value was stored as "
          "given, else `failed`. Then one line per key not stored as given:\n\n"
          "- `KEY: refused: REASON`: the old value is kept (out of range, not a number, empty, not an IPv4 "
          "address, unknown key, bad index, codec not supported, or a rule of the setter);\n"
          "- `KEY: stored VALUE`: the unit brought the value into shape; the reply stays `succeed` for it.\n\n"
          "The other keys of the request are stored. A bad record index (`input`, `output`, `enc_chn`, "
          "`osd_chn`, `wifi_index`, `index`) or a text with characters that are not allowed refuses the whole "
          "request. Keys marked *next start* take effect only when the unit starts again.\n\n";
    md += "## Routes\n\n| Route | Kind | Parameters | Reply |\n|---|---|---|---|\n";
    for (const api_route& route : api_routes()) {
        const char* kind = route.kind == api_route_kind::getter   ? "getter"
                           : route.kind == api_route_kind::setter ? "setter"
                                                                  : "action";
        const std::string params = route.kind == api_route_kind::setter ? "see below" : route.params;
        const std::string reply = route.kind == api_route_kind::setter ? "see Setter replies" : route.reply;
        md += std::string("| `") + route.path + "` | " + kind + " | " + (params.empty() ? "none" : params) + " | " +
              reply + " |\n";
    }
    md += "\nUploads (update packages and logos) are multipart POSTs with credentials; `/up_progress?id=` follows "
          "them. The ONVIF services answer at `/onvif/services`, `/onvif/device_service`, `/onvif/Media`, "
          "`/onvif/imaging`, `/onvif/events` and `/onvif/ptz`. Live streams answer at their configured paths.\n";
    std::string route;
    for (const api_key& key : api_keys()) {
        if (route != key.route) {
            route = key.route;
            md += "\n### " + route + "\n\n| Key | Kind | Range | Next start | Notes |\n|---|---|---|---|---|\n";
        }
        md += std::string("| `") + key.name + "` | " + kind_text(key.kind) + " | " + key_range(key) + " | " +
              (key.next_start() ? "yes" : "") + " | " + key_notes(key) + " |\n";
    }
    md += "\n## RTSP server replies\n\n"
          "Besides `200 OK`:\n\n"
          "| Code | When |\n|---|---|\n"
          "| 400 Bad Request | a DESCRIBE whose URL cannot be read |\n"
          "| 401 Unauthorized | a DESCRIBE without accepted credentials when RTSP needs them, and every SETUP "
          "and PLAY of a connection whose DESCRIBE was refused |\n"
          "| 404 Stream Not Found | a DESCRIBE of a path that is no enabled stream |\n"
          "| 455 Method Not Valid in This State | a multicast SETUP before any DESCRIBE |\n"
          "| 461 Unsupported Transport | a SETUP whose transport the server does not offer |\n"
          "| 501 Not Implemented | any method other than OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN "
          "and GET_PARAMETER/SET_PARAMETER |\n";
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
