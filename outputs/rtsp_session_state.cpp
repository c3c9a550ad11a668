#include "outputs/rtsp_session_state.h"

bool rtsp_method_offered(const std::string& method)
{
    for (const char* offered : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"})
        if (method == offered)
            return true;
    return false;
}

int rtsp_state_refusal(const std::string& method, rtsp_state state, rtsp_naming naming)
{
    if (!rtsp_method_offered(method))
        return 501;
    if (method == "OPTIONS" || method == "DESCRIBE")
        return 0;
    // A session is named by the server at the first SETUP: a client cannot bring
    // one of its own, so any session but the one held is not found.
    if (naming == rtsp_naming::other)
        return 454;
    if (state == rtsp_state::init && method == "PLAY")
        return 455;
    if (state == rtsp_state::init && method == "TEARDOWN")
        return 454;
    return 0;
}

const char* rtsp_reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 459: return "Aggregate Operation Not Allowed";
    case 460: return "Only Aggregate Operation Allowed";
    case 461: return "Unsupported Transport";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}
