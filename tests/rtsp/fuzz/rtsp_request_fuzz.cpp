// libFuzzer target: arbitrary bytes, cut into two chunks at a point the input
// chooses, as what an RTSP connection receives, through the framing and every
// grammar function the server applies to a request. Built with clang++
// -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "outputs/rtsp_request.h"

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void grammar(const std::string& request)
{
    const auto lines = rtsp_split_lines(request);
    for (const std::string& line : lines)
        check(!line.empty() && line.find("\r\n") == std::string::npos);
    const std::string method = rtsp_method(lines);
    check(method.find(' ') == std::string::npos);
    for (const char* needle : {"CSeq: ", "Session: ", "Transport: ", "SETUP rtsp://", "SETUP "})
        rtsp_header_value(lines, needle, "0");
    if (!lines.empty()) {
        std::string url;
        if (rtsp_request_url(lines[0], url)) {
            check(!url.empty());
            const std::string path = rtsp_url_path(url);
            check(path.size() <= url.size());
        }
    }
    const rtsp_transport_request t = rtsp_parse_transport(rtsp_header_value(lines, "Transport: "));
    check(t.interleaved || t.client_port || (t.first == -1 && t.second == -1));
    if (!lines.empty()) {
        std::string url;
        rtsp_request_url(lines[0], url);
        const int track = rtsp_setup_track(url);
        check(track >= 0 && track <= 2);
    }
    check(rtsp_session_id_of(rtsp_header_value(lines, "Session: ")).find(';') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t cut = data[0] % (size + 1);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string buffer;
    for (const std::string& chunk : {bytes.substr(0, cut), bytes.substr(cut)}) {
        buffer += chunk;
        for (;;) {
            const size_t before = buffer.size();
            std::string request;
            const rtsp_unit unit = rtsp_next_unit(buffer, request);
            if (unit == rtsp_unit::request) {
                check(request.size() >= 4 && request.size() <= rtsp_max_request);
                check(request.compare(request.size() - 4, 4, "\r\n\r\n") == 0);
                check(buffer.size() + request.size() <= before);
                grammar(request);
            } else if (unit == rtsp_unit::interleaved) {
                check(buffer.size() + 4 <= before);
            } else {
                // The server ends the connection at both.
                if (unit == rtsp_unit::too_large || unit == rtsp_unit::bad)
                    buffer.clear();
                break;
            }
        }
    }
    return 0;
}
