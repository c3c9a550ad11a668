/*
 * Turns a stream's state and its per-output switches into a complete HTTP refusal or an empty
 * string, with the 404 cases decided before the 503 one.
 */
#include "web/live_route_state.h"

#include "core/settings.h"
#include "outputs/stream_state.h"

namespace {

// The fixed Content-Length of 14 counts the body's 13 characters and its line feed, so changing
// the text means changing the number.
const char k_output_off[] = "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 14\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\n404 Not Found\n";
// The reason in the body, for monitors that show it.
std::string encoder_failed_reply()
{
    const std::string body = "503 the stream's encoder failed to start\n";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + body;
}

// The output's own switch among the stream's settings.
bool output_enabled(const stream_config& st, live_route_kind kind)
{
    switch (kind) {
    case live_route_kind::ts: return st.http_ts_enable.load() != 0;
    case live_route_kind::jpg: return st.http_jpg_enable.load() != 0;
    case live_route_kind::mjpg: return st.http_mjpg_enable.load() != 0;
    case live_route_kind::hls: return st.http_hls_enable.load() != 0;
    case live_route_kind::flv: return st.http_flv_enable.load() != 0;
    case live_route_kind::priv: return st.http_private_enable.load() != 0;
    case live_route_kind::fmp4: return st.http_fmp4_enable.load() != 0;
    }
    // Reached only by a value outside the enumeration, which counts as switched off.
    return false;
}

} // namespace

std::string live_route_refusal(int stream, live_route_kind kind)
{
    // Checked first because the id indexes the settings below: 13 becomes group 3, stream 1.
    if (stream < 0 || stream >= 16)
        return k_output_off;
    const stream_state state = stream_state_of(stream);
    // An output switched off answers 404 even when the encoder has failed.
    if (state == stream_state::off || !output_enabled(g_group_config[stream / 4].stream[stream % 4], kind))
        return k_output_off;
    return state == stream_state::failed ? encoder_failed_reply() : std::string();
}
