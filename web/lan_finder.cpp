/*
 * Exchanges fixed-size UDP records with a finder tool on a thread of its own. broadcast_start
 * starts the single broadcast object, whose run loop opens the socket and has receive take one
 * datagram at a time. The first word of a record picks the path: a probe is answered from the
 * current settings, while a set-address record must pass finder_accepts before it changes them.
 * Settings are read and written under settings_mutex.
 */
#include "web/lan_finder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/thread.hpp>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>

#include "core/settings.h"
#include "core/system_utils.h"
#include "core/thread_registry.h"
#include "network/iface_query.h"
#include "web/api_actions.h"
#include "web/udp_listen.h"

namespace {

// Succeeds only when all six pairs were read; on a shorter or malformed text the bytes not reached
// keep what the caller put there.
bool mac_bytes(const std::string& mac, uint8_t out[6])
{
    return sscanf(mac.c_str(), "%hhX:%hhX:%hhX:%hhX:%hhX:%hhX", &out[0], &out[1], &out[2], &out[3], &out[4],
                  &out[5]) == 6;
}

void send_record(int sock, const finder_record& record, uint32_t address, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(address);
    sendto(sock, record.bytes.data(), record.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

} // namespace

finder_record finder_reply_record()
{
    finder_record r;
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    r.set_word(0, finder_reply);
    r.set_word(4, 0);
    r.set_word(8, 1201);
    r.set_word(12, string_to_ip(g_system_config.ip));
    r.set_word(16, string_to_ip(g_system_config.netmask));
    r.set_word(20, string_to_ip(g_system_config.gateway));
    r.set_word(36, g_system_config.http_port);
    r.set_word(40, g_system_config.rtsp_port);
    // Zeroed because the parse result is not checked here: bytes that a bad MAC text does not
    // supply go out as zero.
    uint8_t mac[6] = {};
    mac_bytes(g_system_config.mac, mac);
    memcpy(&r.bytes[44], mac, 6);
    return r;
}

bool finder_accepts(const finder_record& record, std::string& new_ip, std::string& new_mask, std::string& new_gateway)
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    if (record.word(4) != 0 || record.word(12) != string_to_ip(g_system_config.ip) ||
        record.word(16) != string_to_ip(g_system_config.netmask))
        return false;
    uint8_t mac[6];
    if (!mac_bytes(g_system_config.mac, mac) || memcmp(&record.bytes[44], mac, 6) != 0)
        return false;
    if (!finder_address_sound(record.word(24), record.word(28), record.word(32)))
        return false;
    // Written only after every check has passed, so a refusal leaves the outputs as they were.
    new_ip = ip_to_string(record.word(24));
    new_mask = ip_to_string(record.word(28));
    new_gateway = ip_to_string(record.word(32));
    return true;
}

broadcast& broadcast::instance()
{
    static broadcast object;
    return object;
}

void broadcast::start()
{
    // Set before the thread exists, since run leaves at once when it reads zero.
    running_.store(1);
    if (!thread_)
        thread_ = std::make_shared<boost::thread>(&broadcast::run, this);
}

void broadcast::run()
{
    thread_register("broadcast");
    for (;;) {
        if (!running_.load()) {
            thread_unregister(0);
            return;
        }
        // Limits the loop to one socket attempt a second, so a port that cannot be opened does not
        // keep the thread spinning.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int sock = udp_listen_any(finder_port);
        if (sock < 0)
            continue;
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        while (running_.load() && receive(sock)) {
        }
        close(sock);
    }
}

bool broadcast::receive(int sock)
{
    // Larger than a record so that a longer datagram shows its length: 200 bytes arrive as 200 and
    // are ignored, where a 184-byte buffer would cut them to a matching 184.
    uint8_t buffer[4096];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0)
        return false;
    if (size_t(n) != finder_record_size)
        return true;
    finder_record record;
    memcpy(record.bytes.data(), buffer, finder_record_size);
    switch (record.word(0)) {
    case finder_probe: return reply_probe(sock, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    case finder_set_address: return apply_address(record);
    default: return true;
    }
}

bool broadcast::reply_probe(int sock, uint32_t address, int port)
{
    finder_record record = finder_reply_record();
    send_record(sock, record, address, port);
    send_record(sock, record, 0xFFFFFFFFu, port);
    return true;
}

bool broadcast::apply_address(const finder_record& record)
{
    std::string ip, mask, gateway;
    if (!finder_accepts(record, ip, mask, gateway))
        return true;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        // A record asking for the values already in force ends here, without a save or a reboot.
        if (ip == g_system_config.ip && mask == g_system_config.netmask && gateway == g_system_config.gateway)
            return true;
        printf("new ip:%s mask:%s gw:%s\n", ip.c_str(), mask.c_str(), gateway.c_str());
        set_settings_text(g_system_config.ip, ip);
        set_settings_text(g_system_config.netmask, mask);
        set_settings_text(g_system_config.gateway, gateway);
    }
    // Must come before the reboot, which would lose settings held only in memory.
    api_actions().save_config();
    reboot_system();
    return true;
}

int broadcast_start()
{
    broadcast::instance().start();
    return 0;
}
