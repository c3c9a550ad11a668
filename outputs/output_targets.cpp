/*
 * Judges a target's text without opening a connection: each push check splits its URL into parts,
 * then hands the host to host_problem. That helper knows only dotted IPv4 addresses, so a host
 * name passes here. The two UDP checks take a bare address and require the dotted form first.
 */
#include "outputs/output_targets.h"

#include "outputs/hls_publisher.h"
#include "outputs/srt_muxer.h"
#include "outputs/udp_target.h"

#include <arpa/inet.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Why a dotted IPv4 address is no single host; "" for a host or a text that is no
// dotted address (a name, resolved when the output opens).
std::string host_problem(const std::string& ip)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return "";
    switch (udp_address_class_of(ntohl(parsed.s_addr))) {
    case udp_address_class::this_network: return ip + " names no destination (0.0.0.0/8)";
    case udp_address_class::multicast: return ip + " is a multicast address, not a single host";
    case udp_address_class::broadcast: return ip + " is the broadcast address, not a single host";
    case udp_address_class::reserved: return ip + " is in the reserved block 240.0.0.0/4";
    case udp_address_class::host: break;
    }
    return "";
}

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

std::string rtmp_push_target_problem(const std::string& url)
{
    const bool rtmp = begins_with(url, "rtmp://") || begins_with(url, "rtmps://") || begins_with(url, "rtmpt://");
    if (!rtmp && !begins_with(url, "rtsp://")) return "must begin with rtmp://, rtmps://, rtmpt:// or rtsp://";
    // The push opens the URL through FFmpeg, which splits it this way.
    char proto[16], auth[512], host[512], path[1024];
    int port = -1;
    av_url_split(proto, sizeof proto, auth, sizeof auth, host, sizeof host, &port, path, sizeof path, url.c_str());
    if (!*host) return "no host in the URL";
    // The split leaves -1 when the URL names no port, which is accepted; an explicit :0 is
    // refused.
    if (port != -1 && (port < 1 || port > 65535)) return "port not 1-65535";
    const std::string problem = host_problem(host);
    if (!problem.empty()) return problem;
    // An RTMP publish names the application and the stream: rtmp://host/app/stream.
    if (rtmp && (path[0] != '/' || path[1] == '\0' || path[1] == '?')) return "no application path in the URL";
    return "";
}

std::string srt_push_target_problem(const std::string& url)
{
    srt_caller_url parts;
    const int parsed = parse_srt_caller_url(url, parts);
    if (parsed == -2) return "must begin with srt://";
    if (parsed != 0) return "needs srt://HOST:PORT with a host and a port 1-65535";
    return host_problem(parts.host);
}

std::string hls_push_target_problem(const std::string& url)
{
    hls_upload_url parts;
    std::string problem = parse_hls_upload_url(url, parts);
    // The parser's wording is matched exactly, so a change of that text there must be made here
    // too. Its other reasons pass through unchanged.
    if (problem == "not an https:// URL") return "must begin with https://";
    if (problem.empty()) problem = host_problem(parts.server);
    return problem;
}

std::string multicast_target_problem(const std::string& ip)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return "not an IPv4 address";
    switch (udp_address_class_of(ntohl(parsed.s_addr))) {
    case udp_address_class::this_network: return ip + " names no destination (0.0.0.0/8)";
    case udp_address_class::reserved: return ip + " is in the reserved block 240.0.0.0/4";
    // A multicast group, a single host and a broadcast address all end here.
    default: return "";
    }
}

std::string unicast_target_problem(const std::string& ip)
{
    in_addr parsed{};
    // Tested before host_problem, which answers "" for text that is no dotted address and would
    // let a name through.
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return "not an IPv4 address";
    return host_problem(ip);
}
