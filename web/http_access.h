// Which requests of the web server need credentials: web UI files are public, the
// live streams (every stream route, the HLS segments and the fMP4 HLS files) are
// public unless httpts_password_enable guards them; the API, "/" (except for the
// Edge browser) and every other path need credentials.
#pragma once

#include <string>

#include "web/http_live_streams.h"
#include "web/http_service.h"

struct http_access_settings {
    bool httpts_password_enable = false;
    bool onvif_password_enable = false;
};

// owner is the owner of the exact route of the path (none when there is none).
bool http_needs_auth(const std::string& path, route_owner owner, bool edge_browser,
                     const http_access_settings& settings);

// Who owns the path under the stream URIs in force now (uris), so that access
// follows a changed URI at once: API routes keep theirs; a current stream URI, a
// path the HLS segment route serves, a fragmented-MP4 HLS file and (fmp4_playlist)
// an enabled fMP4 HLS playlist are live streams; any other path, an old stream URI
// among them, has no public owner.
route_owner http_current_owner(const std::string& path, route_owner table_owner,
                               const std::array<stream_uris, http_stream_count>& uris, bool fmp4_playlist = false);

// The file server takes the path from the fragmented-MP4 HLS folder (".m4s" or
// ".mp4" in it, ".m3u8" not).
bool http_is_fmp4_file(const std::string& path);
