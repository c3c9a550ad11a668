/*
 * Decides access in two steps: http_current_owner classifies a path under the current stream URIs,
 * and http_needs_auth combines an owner with the path's form and the settings. A path that is no
 * candidate for public access needs credentials whatever the settings say. A candidate needs them
 * only when it belongs to a stream and the stream password is enabled.
 */
#include "web/http_access.h"

#include "web/http_request.h"

namespace {

bool has_public_suffix(const std::string& path)
{
    static const char* const suffixes[] = {".ts",  ".xml", ".htm", ".html", ".swf", ".jpg", ".png",
                                           ".gif", ".css", ".js",  ".ico",  ".m4s", ".mp4", ".m3u8"};
    for (const char* s : suffixes)
        if (string_ends_with(path, s))
            return true;
    return false;
}

} // namespace

bool http_needs_auth(const std::string& path, route_owner owner, bool edge_browser,
                     const http_access_settings& settings)
{
    const bool guarded = owner == route_owner::stream;
    bool candidate;
    if (has_public_suffix(path)) {
        candidate = true;
    } else if (path.find("/onvif/") != std::string::npos) {
        // A stream whose URI contains "/onvif/" stays under the stream password even when the
        // ONVIF password is off.
        if (settings.httpts_password_enable && guarded)
            return true;
        return settings.onvif_password_enable;
    } else if (path == "/") {
        candidate = edge_browser;
    } else {
        candidate = guarded;
    }
    if (!candidate)
        return true;
    return settings.httpts_password_enable && guarded;
}

bool http_is_fmp4_file(const std::string& path)
{
    return path.find(".m3u8") == std::string::npos &&
           (path.find(".m4s") != std::string::npos || path.find(".mp4") != std::string::npos);
}

route_owner http_current_owner(const std::string& path, route_owner table_owner,
                               const std::array<stream_uris, http_stream_count>& uris, bool fmp4_playlist)
{
    // API ownership is settled first, so a stream URI set to the same path cannot turn an API
    // route into a stream.
    if (table_owner == route_owner::api)
        return table_owner;
    for (const stream_uris& u : uris) {
        if (path == u.ts || path == u.jpg || path == u.mjpg || path == u.hls || path == u.flv || path == u.priv ||
            path == u.fmp4)
            return route_owner::stream;
    }
    // Both numbers are only outputs hls_segment_path requires; the match alone matters here.
    int stream = 0;
    int32_t sequence = 0;
    if (fmp4_playlist || http_is_fmp4_file(path) || hls_segment_path(path, stream, sequence))
        return route_owner::stream;
    return route_owner::none;
}
