// Whether an output can open the target that a setting names. Each check reads the
// target with the parser the output itself opens it with (FFmpeg's URL split for the
// RTMP and RTSP push, the SRT caller's and the HLS upload's own, the UDP output's
// dotted address), so that a setter refuses what the output could never open. Each
// returns "" when the output can open the target, else the reason, which never
// repeats a URL (it may hold a stream key).
#pragma once

#include <string>

// rtmp_publish_uri: rtmp://, rtmps://, rtmpt:// (with an application path) or rtsp://,
// a host and a port 1-65535 when one is given.
std::string rtmp_push_target_problem(const std::string& url);
// srt_publish_uri: srt://HOST:PORT, PORT 1-65535.
std::string srt_push_target_problem(const std::string& url);
// hls_publish_uri: https://HOST[:PORT]/PATH[?QUERY].
std::string hls_push_target_problem(const std::string& url);
// multicast_ip: a multicast group, a single host or a broadcast address.
std::string multicast_target_problem(const std::string& ip);
// unicast_ip: a single host.
std::string unicast_target_problem(const std::string& ip);
