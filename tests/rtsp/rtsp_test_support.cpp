/*
 * Builds RTP, MPEG-TS and RTCP packets byte by byte and gives tests plain loopback sockets to
 * exchange them through. The TS builder wraps the RTP builder, and the layout reader turns the
 * same bytes back into letters. In the client, bytes from the socket collect in pending_, from
 * which complete interleaved frames move to frames_ and replies are cut out whole. Reading replies
 * and reading frames share both buffers, so a frame met while waiting for a reply is still
 * delivered later, in arrival order.
 */
#include "tests/rtsp/rtsp_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/settings.h"

namespace rtsp_test {

namespace {

int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

} // namespace

void settings_test::SetUp() { default_config(device_probes{no_interface, no_modem}); }
void settings_test::TearDown() { default_config(device_probes{no_interface, no_modem}); }

std::vector<uint8_t> rtp_packet(const std::vector<uint8_t>& payload, int csrc_count, int ext_words, uint16_t sequence)
{
    // The first byte holds version 2, the extension bit and the CSRC count: two CSRCs with an
    // extension give 0x92. Only the low four bits of csrc_count fit here while the loop below uses
    // the full value, so keep it within 0 to 15.
    std::vector<uint8_t> p = {uint8_t(0x80 | (ext_words >= 0 ? 0x10 : 0) | (csrc_count & 0x0F)), 96,
                              uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44};
    for (int i = 0; i < csrc_count * 4; ++i)
        p.push_back(0xAA);
    // An ext_words of 0 still writes the four-byte extension header; only a negative value leaves
    // it out. The length field counts 32-bit words, not bytes.
    if (ext_words >= 0) {
        p.insert(p.end(), {0xBE, 0xDE, uint8_t(ext_words >> 8), uint8_t(ext_words)});
        for (int i = 0; i < ext_words * 4; ++i)
            p.push_back(0xBB);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

namespace {

constexpr int ts_size = 188;

} // namespace

std::vector<uint8_t> rtp_ts_packet(const std::string& layout, uint16_t sequence)
{
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < layout.size(); ++i) {
        std::vector<uint8_t> ts(ts_size, 0xFF);
        const char c = layout[i];
        // Letters without a case of their own, v among them, fall through to the video PID 0x100.
        const int pid = c == 'P' ? 0 : c == 'M' ? 0x1000 : c == '_' ? 0x1FFF : (c == 'A' || c == 'a') ? 0x101 : 0x100;
        const bool start = c == 'P' || c == 'M' || c == 'K' || c == 'V' || c == 'A';
        ts[0] = 0x47;
        ts[1] = uint8_t((start ? 0x40 : 0) | pid >> 8);
        ts[2] = uint8_t(pid);
        ts[3] = 0x10;
        size_t at = 4;
        if (c == 'K' || c == 'A') {  // adaptation field with random_access_indicator
            // Adaptation field plus payload: a length of 1 covers just the flags byte, so the
            // payload begins at byte 6 instead of 4.
            ts[3] = 0x30;
            ts[4] = 1;
            ts[5] = 0x40;
            at = 6;
        }
        // A PES start code prefix and stream id, written only where a picture or audio frame
        // begins.
        if (c == 'K' || c == 'V' || c == 'A') {
            ts[at] = 0;
            ts[at + 1] = 0;
            ts[at + 2] = 1;
            ts[at + 3] = c == 'A' ? 0xC0 : 0xE0;
        } else if (c == 'P' || c == 'M') {
            ts[at] = 0;  // pointer field, then a table id
            ts[at + 1] = c == 'P' ? 0 : 2;
        }
        ts[ts_size - 1] = uint8_t(i);
        payload.insert(payload.end(), ts.begin(), ts.end());
    }
    // With no CSRCs and no extension the header is exactly 12 bytes, the offset at which ts_layout
    // starts reading.
    std::vector<uint8_t> p = rtp_packet(payload, 0, -1, sequence);
    p[1] = 33;
    return p;
}

std::string ts_layout(const std::vector<uint8_t>& packet)
{
    std::string out;
    for (size_t at = 12; at + ts_size <= packet.size(); at += ts_size) {
        const uint8_t* ts = packet.data() + at;
        const int pid = (ts[1] & 0x1F) << 8 | ts[2];
        const bool start = ts[1] & 0x40;
        // ts[5] holds flags only if the adaptation field is present and not empty; otherwise it is
        // a payload byte.
        const bool random_access = (ts[3] & 0x20) && ts[4] > 0 && (ts[5] & 0x40);
        if (pid == 0)
            out += 'P';
        else if (pid == 0x1000)
            out += 'M';
        else if (pid == 0x1FFF)
            out += '_';
        else if (pid == 0x101)
            out += start ? 'A' : 'a';
        else
            out += random_access ? 'K' : start ? 'V' : 'v';
    }
    return out;
}

std::vector<uint8_t> rtcp_report()
{
    // The RTCP length is in words less one: 6 stands for 7 words, the 28 bytes that the resize
    // fills up to.
    std::vector<uint8_t> p = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44};
    p.resize(28, 0x01);
    return p;
}

udp_listener::udp_listener()
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one and getsockname has to read it
    // back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

udp_listener::~udp_listener()
{
    if (fd >= 0)
        ::close(fd);
}

std::vector<uint8_t> udp_listener::receive(int timeout_ms, int* from_port)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return {};
    // Larger than any UDP datagram, so nothing is cut off.
    std::vector<uint8_t> bytes(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    bytes.resize(n > 0 ? size_t(n) : 0);
    if (from_port)
        *from_port = ntohs(from.sin_port);
    return bytes;
}

rtsp_client::rtsp_client(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

rtsp_client::~rtsp_client() { close(); }

void rtsp_client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool rtsp_client::send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

bool rtsp_client::fill(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    // poll ignores a negative descriptor and would sit out the whole timeout, so that case is
    // checked first.
    if (fd_ < 0 || poll(&p, 1, timeout_ms) <= 0)
        return false;
    char block[65536];
    ssize_t n = recv(fd_, block, sizeof block, 0);
    if (n <= 0)
        return false;
    pending_.append(block, size_t(n));
    return true;
}

std::string rtsp_client::reply(int timeout_ms)
{
    // One deadline covers all the reads, so data trickling in does not extend the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Interleaved frames in front of the reply are set aside.
        while (pending_.size() >= 4 && pending_[0] == '$') {
            // Channel byte, then a big-endian length: 0x01 0x00 means 256 payload bytes, 260 with
            // the head. The casts keep a signed char from going negative.
            size_t n = (size_t(uint8_t(pending_[2])) << 8 | uint8_t(pending_[3])) + 4;
            if (pending_.size() < n)
                break;
            frames_.emplace_back(uint8_t(pending_[1]),
                                 std::vector<uint8_t>(pending_.begin() + 4, pending_.begin() + long(n)));
            pending_.erase(0, n);
        }
        // A '$' still in front is an incomplete frame, whose payload may itself contain a blank
        // line, so no head is searched for yet.
        size_t head = pending_[0] == '$' ? std::string::npos : pending_.find("\r\n\r\n");
        if (head != std::string::npos) {
            // A missing Content-Length yields an empty string, which atoi reads as 0: no body.
            size_t body = size_t(atoi(header(pending_.substr(0, head + 4), "Content-Length").c_str()));
            if (pending_.size() >= head + 4 + body) {
                std::string r = pending_.substr(0, head + 4 + body);
                pending_.erase(0, head + 4 + body);
                return r;
            }
        }
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count());
        // On a timeout the partial bytes stay in pending_ for the next call.
        if (left <= 0 || !fill(left))
            return std::string();
    }
}

std::string rtsp_client::exchange(const std::string& request, int timeout_ms)
{
    return send(request) ? reply(timeout_ms) : std::string();
}

bool rtsp_client::frame(int& channel, std::vector<uint8_t>& payload, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!frames_.empty()) {
            channel = frames_.front().first;
            payload = frames_.front().second;
            frames_.erase(frames_.begin());
            return true;
        }
        // Frames queued behind an unread reply are not reached until reply() has taken it.
        if (pending_.size() >= 4 && pending_[0] == '$') {
            size_t n = (size_t(uint8_t(pending_[2])) << 8 | uint8_t(pending_[3])) + 4;
            if (pending_.size() >= n) {
                frames_.emplace_back(uint8_t(pending_[1]),
                                     std::vector<uint8_t>(pending_.begin() + 4, pending_.begin() + long(n)));
                pending_.erase(0, n);
                continue;
            }
        }
        // A timeout of 0 still takes what has arrived.
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count());
        // Zero is allowed here, unlike in reply(): fill then polls once without waiting.
        if (left < 0 || !fill(left))
            return false;
    }
}

// Data arriving meanwhile is read and thrown away, so fetch wanted replies and frames first. A
// receive error counts as closed too.
bool rtsp_client::closed_by_server(int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char block[4096];
            ssize_t n = recv(fd_, block, sizeof block, 0);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

std::string header(const std::string& reply, const std::string& name)
{
    // The leading line break ties the match to the start of a line, so a longer name ending the
    // same way does not match. Case and the single blank must fit exactly.
    const std::string needle = "\r\n" + name + ": ";
    size_t at = reply.find(needle);
    if (at == std::string::npos)
        return std::string();
    at += needle.size();
    return reply.substr(at, reply.find("\r\n", at) - at);
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

} // namespace rtsp_test
