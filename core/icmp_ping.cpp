/*
 * Sends one hand-built echo request over a raw IPv4 socket and polls for an answer until a
 * steady-clock deadline. The time-out covers only that wait, since the host name is resolved
 * before the clock starts.
 */
#include "core/icmp_ping.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Ones' complement sum of big-endian 16-bit words, with an odd last byte taken as a high byte. The
// request's only non-zero word is 0x0800, so the result is 0xF7FF.
uint16_t internet_checksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length & 1)
        sum += static_cast<uint32_t>(data[length - 1] << 8);
    // Folds the carries back into the low 16 bits: 0x1FFFE becomes 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

} // namespace

int icmp_ping(const char* host, int timeout_ms)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return -2;
    struct sockaddr_in to;
    memcpy(&to, found->ai_addr, sizeof to);
    freeaddrinfo(found);

    int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return -3;
    // Echo request: type 8, code 0, identifier and sequence 0, zero payload.
    uint8_t packet[48] = {8, 0};
    // Bytes 2 and 3, the checksum field, must still be zero while the sum is taken.
    uint16_t sum = internet_checksum(packet, sizeof packet);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
    sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

    int result = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) {
            uint8_t reply[1500];
            if (recv(fd, reply, sizeof reply, 0) > 0) {
                result = 0;
                break;
            }
        }
    }
    close(fd);
    return result;
}
