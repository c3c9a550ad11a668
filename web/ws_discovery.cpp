/*
 * Answers WS-Discovery probes from one thread that lives as long as the process. Its outer loop
 * opens a socket joined to the multicast group, and the inner loop hands it to handle_probe until
 * that returns false or a rebind clears running_; then the socket is closed and a new one opened.
 * For each Probe the message id is cut out of the datagram, put into the reply template with a
 * fresh id, the endpoint and the service address, and sent back to the sender's own address and
 * port.
 */
#include "web/ws_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/thread.hpp>
#include <cctype>
#include <cstring>
#include <chrono>
#include <thread>
#include <random>

#include "core/settings.h"
#include "core/system_utils.h"
#include "core/thread_registry.h"
#include "netutil/ipv4_text.h"
#include "netutil/simple_udp.h"
#include "network/net_config.h"
#include "web/onvif_soap.h"
#include "web/udp_listen.h"

namespace {

const int k_port = 3702;
const char k_group[] = "239.255.255.250";

// The %%name%% marks are replaced in discovery_probe_matches and must be spelled the same there.
// RelatesTo already carries the uuid: prefix, because discovery_probe_id returns the id without
// it.
const char k_probe_matches[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<SOAP-ENV:Envelope xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\" "
    "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<SOAP-ENV:Header>"
    "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
    "<wsa:MessageID>%%message_id%%</wsa:MessageID>"
    "<wsa:RelatesTo>uuid:%%relates_to%%</wsa:RelatesTo>"
    "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
    "</SOAP-ENV:Header>"
    "<SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>"
    "<wsa:EndpointReference><wsa:Address>%%endpoint%%</wsa:Address></wsa:EndpointReference>"
    "<wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types>"
    "<wsdd:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/audio_encoder "
    "onvif://www.onvif.org/location/city/xq onvif://www.onvif.org/hardware/Tovrin "
    "onvif://www.onvif.org/name/Tovrin</wsdd:Scopes>"
    "<wsdd:XAddrs>%%xaddrs%%</wsdd:XAddrs>"
    "<wsdd:MetadataVersion>10</wsdd:MetadataVersion>"
    "</wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string mac_hex()
{
    std::string hex;
    for (char c : settings_text(g_system_config.mac))
        if (c != ':')
            hex += char(tolower(static_cast<unsigned char>(c)));
    return hex;
}

// A fresh message id for every answer, so that clients which drop repeated ids see
// each unit's answer (the three copies of one answer share theirs).
std::string fresh_message_id()
{
    // One generator serves all calls and is not thread-safe by itself, so both draws are made
    // under the mutex; the formatting below works on the copies.
    static std::mt19937_64 generator{std::random_device{}()};
    static std::mutex mutex;
    uint64_t a, b;
    {
        std::lock_guard<std::mutex> lock(mutex);
        a = generator();
        b = generator();
    }
    char text[64];
    // Lays 128 random bits out as a version 4 UUID. The literal 4 is the version digit, and the
    // mask and 0x8000 force the variant bits, so the fourth group runs from 8000 to bfff: top bits
    // ffff become 3fff, then bfff. The low 48 bits of b give the last twelve digits. With its
    // prefix the text is 41 characters, well inside the buffer.
    snprintf(text, sizeof text, "uuid:%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned(a >> 16) & 0xffff,
             unsigned(a) & 0xfff, (unsigned(b >> 48) & 0x3fff) | 0x8000, (unsigned long long)(b & 0xffffffffffffULL));
    return text;
}

void answer(int sock, const std::string& id, const std::string& endpoint, const std::string& address,
            const sockaddr_in& to)
{
    std::string text = discovery_probe_matches(id, endpoint, "http://" + address + "/onvif/device_service");
    simple_udp udp;
    udp.sock = sock;
    // Three copies, because UDP may lose any of them. Address and port are converted from the
    // network order of sockaddr_in to the host order passed to send.
    for (int i = 0; i < 3; ++i)
        udp.send(text.data(), int(text.size()), ntohl(to.sin_addr.s_addr), ntohs(to.sin_port));
    udp.sock = -1; // the responder owns the socket
}

int open_socket()
{
    int sock = udp_listen_any(k_port);
    if (sock < 0)
        return -1;
    int buffer = int(g_system_config.udp_sock_buf_size);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The option is set from one byte, so only the low eight bits of the setting count: 300 would
    // become 44.
    unsigned char ttl = static_cast<unsigned char>(g_system_config.udp_ttl & 0xff);
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr(k_group);
    // No interface is named, so the system picks the one for the membership. The choice is made at
    // the join, which is why an address change needs a new socket.
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    return sock;
}

} // namespace

std::string onvif_endpoint_uuid() { return "urn:uuid:99e68065-39b6-cd88-b8ea-" + mac_hex(); }
// Differs from the wired id only in its fourth group (b89a, not b8ea), so that clients see two
// endpoints although both end in the same mac digits.
std::string onvif_endpoint_uuid_wifi() { return "urn:uuid:99e68065-39b6-cd88-b89a-" + mac_hex(); }

std::string discovery_probe_id(const std::string& datagram)
{
    // Only Probe messages are answered: a Hello, Bye or Resolve (ours echoed back
    // or another device's) gets no ProbeMatches.
    std::string probe;
    // Only the presence of the element matters; its text is not used. The id is looked for in the
    // whole datagram, since it stands in the header and not inside Probe.
    if (!xml_local_value(datagram, 0, "Probe", probe))
        return "";
    size_t at = datagram.find("uuid:");
    if (at == std::string::npos)
        return "";
    // Steps over the five characters of the prefix: uuid:12ab before a closing tag yields 12ab.
    // The same works for urn:uuid:12ab, as the search finds the prefix anywhere.
    at += 5;
    size_t end = datagram.find("</", at);
    if (end == std::string::npos)
        return "";
    return datagram.substr(at, end - at);
}

std::string discovery_probe_matches(const std::string& relates_to, const std::string& endpoint,
                                    const std::string& xaddrs)
{
    return onvif_fill(k_probe_matches, {{"%%message_id%%", fresh_message_id()},
                                        {"%%relates_to%%", relates_to},
                                        {"%%endpoint%%", endpoint},
                                        {"%%xaddrs%%", xaddrs}});
}

discover& discover::instance()
{
    static discover object;
    return object;
}

void discover::start()
{
    // A second start finds the thread and does nothing, so there is one responder however often
    // discover_start is called.
    if (!thread_)
        thread_ = std::make_shared<boost::thread>(&discover::run, this);
}

void discover::run()
{
    thread_register("discover");
    // Both ids are built once, when the thread starts; a mac setting changed later does not alter
    // the ids in the answers.
    const std::string wired_id = onvif_endpoint_uuid();
    const std::string wifi_id = onvif_endpoint_uuid_wifi();
    for (;;) {
        // The pause precedes each open, so a port that cannot be opened is retried about once a
        // second instead of in a busy loop.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int sock = open_socket();
        if (sock < 0)
            continue;
        running_.store(1);
        // A rebind is noticed between two calls. As handle_probe waits at most 1 s when nothing
        // arrives, a quiet socket is closed about a second after the request and replaced after
        // the pause above.
        while (running_.load() && handle_probe(sock, wired_id, wifi_id)) {
        }
        close(sock);
    }
}

bool discover::handle_probe(int sock, const std::string& wired_id, const std::string& wifi_id)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    // Set and timeout are rebuilt on each call because select may change both.
    timeval wait{1, 0};
    if (select(sock + 1, &readable, nullptr, nullptr, &wait) != 1)
        return true;
    char buffer[4096];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0)
        return false;
    // Tested after the datagram is read, so probes do not pile up while ONVIF is off, and
    // switching it on works from the next probe without reopening the socket.
    if (g_system_config.onvif_enable == 0)
        return true;
    // Built with the received length, as the buffer has no terminating zero. A datagram over 4096
    // bytes is cut there, and its id is found only if it lies in the part kept.
    std::string id = discovery_probe_id(std::string(buffer, size_t(n)));
    if (id.empty())
        return true;
    answer(sock, id, wired_id, get_eth0_ip(), from);
    std::string wifi = net_get_wifi_ip();
    if (wifi != "0.0.0.0")
        answer(sock, id, wifi_id, wifi, from);
    return true;
}

int discover_start()
{
    discover::instance().start();
    return 0;
}

void discover_rebind() { discover::instance().rebind(); }
