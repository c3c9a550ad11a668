#include "outputs/udp_sender.h"

#include <arpa/inet.h>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/settings.h"
#include "outputs/udp_target.h"

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

udp_sender::~udp_sender()
{
    if (socket != -1 && socket != 0)
        ::close(socket);
}

int udp_sender::open_socket(int& descriptor, const char* host, unsigned port)
{
    udp_target t;
    t.socket = descriptor;
    // udp_target::open leaves the record untouched when the host does not resolve.
    const bool opened = t.open(host, int(port), false);
    if (!opened && t.socket == descriptor)
        return 0;
    descriptor = t.socket;
    if (!opened)
        return 0;
    t.set_buffer_size(int(g_system_config.udp_sock_buf_size));
    return 1;
}

void udp_sender::set_target(const char* ip, int port, int ttl)
{
    udp_target t;
    t.socket = socket;
    t.set_destination(ip ? ip : "", port, uint32_t(ttl));
    target_address = t.address;
    target_port = uint16_t(t.port);
}

void udp_sender::account(unsigned bytes) { account_at(bytes, monotonic_ms()); }

void udp_sender::account_at(unsigned bytes, int64_t now)
{
    window_.emplace_back(now, bytes);
    window_bytes_ += bytes;
    if (window_.size() == 1)
        return;
    const int64_t age = now - window_.front().first;
    if (age <= 200)
        return;
    measured_kbps = uint32_t(window_bytes_ / uint64_t(age) * 8);
    window_bytes_ -= window_.front().second;
    window_.pop_front();
}

void udp_sender::set_bitrate(int bits_per_second) { flow_kbps = uint32_t(bits_per_second / 1000 + 80); }

void udp_sender::push(const orla::shared_buffer& packet)
{
    std::lock_guard<std::mutex> guard(queue_mutex_);
    queue_.push_back(packet);
}

int udp_sender::send_one()
{
    orla::shared_buffer packet;
    {
        std::lock_guard<std::mutex> guard(queue_mutex_);
        if (queue_.empty())
            return 0;
        packet = queue_.front();
        queue_.pop_front();
    }
    if (socket > 0 && target_address != 0 && target_port != 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = target_address;
        to.sin_port = target_port;
        sendto(socket, packet.buf->data, packet.buf->size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    return int(packet.buf->size);
}
