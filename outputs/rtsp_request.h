// The text side of the RTSP server: cutting a connection's received bytes into
// requests and interleaved frames, and reading the request line, headers, URL path
// and Transport fields the way the server answers them. Pure functions over the
// bytes given; every scan is bounded by the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Longest request head (up to and including its blank line) a connection may send;
// a longer one, or that many bytes without a blank line, ends the connection.
constexpr size_t rtsp_max_request = 16384;

enum class rtsp_unit {
    none,        // nothing complete yet: wait for more bytes
    request,     // a whole request was taken off the buffer
    interleaved, // an interleaved frame was dropped from the buffer
    too_large,   // the buffer holds more than rtsp_max_request bytes without a request
    bad,         // a request head whose Content-Length cannot be read: its end is unknown
};

// Takes the next unit off the front of buffer. A request (into request) ends at the
// first "\r\n\r\n"; a body that its Content-Length announces (the field name in
// any case) is taken off with it and left out of request, so that no byte of a
// body is ever read as a request. Head and body together are bounded by
// rtsp_max_request. A Content-Length that is not a decimal number, one with a
// blank before its colon, or two that differ make the unit bad: where the request
// ends cannot be known. An interleaved frame ('$', channel, 16-bit big-endian
// length, data) at the front is taken once whole (into request, with its 4-byte
// head). Line breaks before a request are skipped.
rtsp_unit rtsp_next_unit(std::string& buffer, std::string& request);

// Whether bytes a client sent on an interleaved channel are a well-formed RTCP
// compound packet (what a player sends there: receiver reports and the like).
bool rtsp_valid_rtcp(const uint8_t* data, size_t length);

// The lines of a request split at "\r\n", up to the first empty line.
std::vector<std::string> rtsp_split_lines(const std::string& text);

// The rest of the first line (request line included) that contains needle
// anywhere; fallback when no line does or the rest is empty. Needles carry their
// colon and blank ("CSeq: "), and case matters.
std::string rtsp_header_value(const std::vector<std::string>& lines, const std::string& needle,
                              const std::string& fallback = std::string());

// The method: the first line up to its first blank.
std::string rtsp_method(const std::vector<std::string>& lines);

// The URL of a request line: between its first and second blank (or to the end of
// the line). False when the line has no blank or the URL is empty.
bool rtsp_request_url(const std::string& request_line, std::string& url);

// The path of a SETUP, PLAY or TEARDOWN URL without its last piece: the
// presentation whose track the URL names ("/0/track1" gives "/0").
std::string rtsp_presentation_path(const std::string& path);

// The path of a URL: from the first "/" after "//" (or after the start) to the end,
// query included; the whole URL when there is no such "/".
std::string rtsp_url_path(const std::string& url);

// What a SETUP's Transport value asks for.
struct rtsp_transport_request {
    bool interleaved = false; // "interleaved=" present
    bool client_port = false; // "client_port=" present
    bool multicast = false;   // "multicast" present
    int first = -1;           // the numbers of "interleaved=%d-%d" or "client_port=%d-%d"
    int second = -1;
};
rtsp_transport_request rtsp_parse_transport(const std::string& value);

// The track a SETUP URL names by its last piece (after the last "/", a query cut
// off): 1 for "track1" (video), 2 for "track2" (audio), 0 for any other name.
int rtsp_setup_track(const std::string& setup_url);

// The session id of a Session header's value: up to its first ';', blanks around
// it taken off.
std::string rtsp_session_id_of(const std::string& value);
