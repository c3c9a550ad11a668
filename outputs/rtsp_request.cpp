#include "outputs/rtsp_request.h"

#include <cstdint>
#include <cstdlib>
#include <algorithm>

namespace {

const std::string blank_line = "\r\n\r\n";

// A decimal number at text[at], optionally signed; false when none is there or it
// does not fit an int.
bool read_int(const std::string& text, size_t& at, int& value)
{
    size_t i = at;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t digits = i;
    int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        n = n * 10 + (text[i] - '0');
        if (n > INT32_MAX)
            return false;
        ++i;
    }
    if (i == digits)
        return false;
    value = int(negative ? -n : n);
    at = i;
    return true;
}

// "name%d-%d" read after the first occurrence of name; a number that is not there
// stays -1.
void read_pair(const std::string& text, const std::string& name, int& first, int& second)
{
    size_t at = text.find(name);
    if (at == std::string::npos)
        return;
    at += name.size();
    if (!read_int(text, at, first))
        return;
    if (at < text.size() && text[at] == '-') {
        ++at;
        read_int(text, at, second);
    }
}

// Whether text[from, to) is name (lower case) in any case.
bool same_name(const std::string& text, size_t from, size_t to, const char* lower)
{
    size_t i = 0;
    for (; from + i < to; ++i) {
        char c = text[from + i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (!lower[i] || c != lower[i])
            return false;
    }
    return !lower[i];
}

// The body length that a head (its blank line at head_end) announces: -1 without
// a Content-Length field, -2 when one cannot be read or two differ.
long body_length(const std::string& buffer, size_t head_end)
{
    long found = -1;
    size_t at = buffer.find("\r\n");
    while (at < head_end) {
        at += 2;
        const size_t end = std::min(buffer.find("\r\n", at), head_end);
        const size_t colon = std::min(buffer.find(':', at), end);
        size_t name_end = colon;
        while (name_end > at && (buffer[name_end - 1] == ' ' || buffer[name_end - 1] == '\t'))
            --name_end;
        if (same_name(buffer, at, name_end, "content-length")) {
            // A blank before the colon, or no colon: no line to trust with the
            // request's end.
            if (name_end != colon || colon == end)
                return -2;
            size_t i = colon + 1;
            while (i < end && (buffer[i] == ' ' || buffer[i] == '\t'))
                ++i;
            long n = 0;
            const size_t digits = i;
            while (i < end && buffer[i] >= '0' && buffer[i] <= '9') {
                n = std::min(n * 10 + (buffer[i] - '0'), long(rtsp_max_request) + 1);
                ++i;
            }
            while (i < end && (buffer[i] == ' ' || buffer[i] == '\t'))
                ++i;
            if (i == digits || i != end || (found >= 0 && found != n))
                return -2;
            found = n;
        }
        at = end;
    }
    return found;
}

} // namespace

rtsp_unit rtsp_next_unit(std::string& buffer, std::string& request)
{
    size_t skip = 0;
    while (skip < buffer.size() && (buffer[skip] == '\r' || buffer[skip] == '\n'))
        ++skip;
    if (skip)
        buffer.erase(0, skip);
    if (buffer.empty())
        return rtsp_unit::none;
    // A request never begins with '$': a frame at the front is taken as a frame even
    // when its bytes happen to hold a blank line.
    if (buffer[0] == '$') {
        if (buffer.size() < 4)
            return rtsp_unit::none;
        size_t length = (size_t(uint8_t(buffer[2])) << 8 | uint8_t(buffer[3])) + 4;
        if (buffer.size() < length)
            return rtsp_unit::none;
        request.assign(buffer, 0, length);
        buffer.erase(0, length);
        return rtsp_unit::interleaved;
    }
    size_t end = buffer.find(blank_line);
    if (end == std::string::npos)
        return buffer.size() > rtsp_max_request ? rtsp_unit::too_large : rtsp_unit::none;
    if (end + blank_line.size() > rtsp_max_request)
        return rtsp_unit::too_large;
    long body = body_length(buffer, end);
    if (body == -2)
        return rtsp_unit::bad;
    body = std::max(body, 0L);
    const size_t whole = end + blank_line.size() + size_t(body);
    if (whole > rtsp_max_request)
        return rtsp_unit::too_large;
    if (buffer.size() < whole)
        return rtsp_unit::none;
    request.assign(buffer, 0, end + blank_line.size());
    buffer.erase(0, whole);
    return rtsp_unit::request;
}

std::vector<std::string> rtsp_split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.empty())
            break;
        lines.push_back(line);
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return lines;
}

std::string rtsp_header_value(const std::vector<std::string>& lines, const std::string& needle,
                              const std::string& fallback)
{
    for (const std::string& line : lines) {
        size_t at = line.find(needle);
        if (at == std::string::npos)
            continue;
        std::string value = line.substr(at + needle.size());
        return value.empty() ? fallback : value;
    }
    return fallback;
}

std::string rtsp_method(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return std::string();
    return lines[0].substr(0, lines[0].find(' '));
}

bool rtsp_request_url(const std::string& request_line, std::string& url)
{
    size_t first = request_line.find(' ');
    if (first == std::string::npos)
        return false;
    size_t second = request_line.find(' ', first + 1);
    url = request_line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    return !url.empty();
}

std::string rtsp_presentation_path(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string rtsp_url_path(const std::string& url)
{
    size_t from = url.find("//");
    from = from == std::string::npos ? 0 : from + 2;
    size_t slash = url.find('/', from);
    return slash == std::string::npos ? url : url.substr(slash);
}

rtsp_transport_request rtsp_parse_transport(const std::string& value)
{
    rtsp_transport_request t;
    t.interleaved = value.find("interleaved=") != std::string::npos;
    t.client_port = value.find("client_port=") != std::string::npos;
    t.multicast = value.find("multicast") != std::string::npos;
    if (t.interleaved)
        read_pair(value, "interleaved=", t.first, t.second);
    else if (t.client_port)
        read_pair(value, "client_port=", t.first, t.second);
    return t;
}

int rtsp_setup_track(const std::string& setup_url)
{
    // The controls of the description are relative: a player appends them to the
    // URL it described, query included ("rtsp://h/0?k=v/track1").
    const size_t slash = setup_url.rfind('/');
    std::string last = slash == std::string::npos ? setup_url : setup_url.substr(slash + 1);
    last = last.substr(0, last.find('?'));
    return last == "track1" ? 1 : last == "track2" ? 2 : 0;
}

std::string rtsp_session_id_of(const std::string& value)
{
    std::string id = value.substr(0, value.find(';'));
    const size_t first = id.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return id.substr(first, id.find_last_not_of(" \t") - first + 1);
}

bool rtsp_valid_rtcp(const uint8_t* data, size_t length)
{
    // A compound packet: parts of version 2, of an RTCP type (SR, RR, SDES, BYE,
    // APP, the feedback types, XR), whose lengths add up to the whole.
    if (length < 4)
        return false;
    size_t at = 0;
    while (at < length) {
        if (length - at < 4 || (data[at] >> 6) != 2 || data[at + 1] < 200 || data[at + 1] > 207)
            return false;
        const size_t size = 4 * (size_t(data[at + 2] << 8 | data[at + 3]) + 1);
        if (size > length - at)
            return false;
        at += size;
    }
    return true;
}
