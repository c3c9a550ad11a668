/*
 * Gathers interface and route facts from two kernel sources: ioctls on a short-lived socket for
 * IPv4 addresses and link state, and the text tables under /proc for routes and IPv6 data. The
 * IPv4 address getters share query_address, which turns the three-way result of iface_request into
 * 1 or 0. The IPv6 getters filter lines with proc_lines, cut them with split_at_blanks and regroup
 * the digits with ipv6_groups. The getters write their output arguments only when a value was
 * found.
 */
#include "network/iface_query.h"

#include "netutil/ipv4_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One query of the interface's IPv4 address fields; the failure is printed
// when the query has a name.
int query_address(const char* name, unsigned long request, unsigned char addr[4], const char* what)
{
    struct ifreq req;
    int rc = iface_request(name, request, req);
    if (rc != 1) {
        if (what)
            printf("Error: Get Local %s Fail!(%s)\r\n", what, rc == 0 ? "socket" : "ioctl");
        return 0;
    }
    // The address, netmask and broadcast fields share the union's place.
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr);
    memcpy(addr, &in->sin_addr, 4);
    return 1;
}

// Every single blank ends a piece, so two in a row give an empty piece between them, and a newline
// stays inside its piece. Callers pick columns by index and rely on this.
std::vector<std::string> split_at_blanks(const std::string& text)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == ' ') {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    pieces.push_back(piece);
    return pieces;
}

// 32 hexadecimal digits as eight groups: ":" before every fourth character
// counted from the end.
std::string ipv6_groups(std::string hex)
{
    // For 32 digits the colons go in at 28, 24 and so on down to 4, and the loop ends at 0, so
    // none leads the text. Working from the end keeps the positions still to come unshifted.
    for (size_t pos = hex.size() >= 4 ? hex.size() - 4 : 0; pos > 0; pos = pos >= 4 ? pos - 4 : 0)
        hex.insert(pos, ":");
    return hex;
}

// The lines of a /proc file that hold every one of the given texts.
std::string proc_lines(const char* path, const std::string& prefix, const std::string& holding)
{
    std::ifstream in(path);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find(holding) != std::string::npos)
            out += line + "\n";
    }
    return out;
}

} // namespace

int iface_request(const char* name, unsigned long request, struct ifreq& req)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    memset(&req, 0, sizeof req);
    // Copying at most IFNAMSIZ - 1 characters into the zeroed structure keeps the name terminated.
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    int rc = ioctl(fd, request, &req);
    close(fd);
    return rc < 0 ? -1 : 1;
}

int get_iface_addr(const char* name, unsigned char addr[4]) { return query_address(name, SIOCGIFADDR, addr, nullptr); }

int get_iface_netmask(const char* name, unsigned char addr[4])
{
    return query_address(name, SIOCGIFNETMASK, addr, "NETMASK");
}

int get_iface_broadcast(const char* name, unsigned char addr[4])
{
    return query_address(name, SIOCGIFBRDADDR, addr, "BROADADDR");
}

int get_link_status(const char* name)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("Cannot get control socket");
        return 0;
    }
    struct ethtool_value value;
    memset(&value, 0, sizeof value);
    value.cmd = ETHTOOL_GLINK;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    // The request carries only a pointer; the kernel writes its answer into value, which must
    // therefore outlive the ioctl.
    req.ifr_data = reinterpret_cast<char*>(&value);
    int rc = ioctl(fd, SIOCETHTOOL, &req);
    // Saved before close, which may change errno, and put back for perror.
    int error = errno;
    close(fd);
    if (rc < 0) {
        // A driver that does not support the link query counts as down, without a message.
        if (error != EOPNOTSUPP) {
            errno = error;
            perror("Cannot get link status");
        }
        return 0;
    }
    printf("Link(%s) detected: %d\n", name, static_cast<int>(value.data));
    return static_cast<int>(value.data);
}

int get_route_gateway(uint32_t& gateway, const char* pattern)
{
    FILE* f = fopen("/proc/net/route", "re");
    if (!f)
        return 0;
    char line[200];
    while (fgets(line, sizeof line, f)) {
        unsigned destination = 0, gw = 0, flags = 0, mask = 0;
        // At least two numbers are required, which drops the heading line: "Destination" yields
        // the hexadecimal "De", then the scan stops with a count of 1. The pattern may match
        // anywhere in the line, not just in one column.
        if (sscanf(line, "%*s %x %x %x %*x %*x %*x %x %*x %*x %*x\n", &destination, &gw, &flags, &mask) >= 2 &&
            strstr(line, pattern)) {
            gateway = gw;
            break;
        }
    }
    fclose(f);
    return 1;
}

int get_ipv6_default_route(std::string& out, const char* ifname)
{
    // Lines of this table begin with the destination and its prefix length, so all zeros followed
    // by 00 picks the routes to ::/0.
    std::string lines = proc_lines("/proc/net/ipv6_route", "00000000000000000000000000000000 00", ifname);
    if (lines.empty())
        return 0;
    std::vector<std::string> pieces = split_at_blanks(lines);
    if (pieces.size() < 5)
        return 0;
    // The columns are destination, its length, source, its length and next hop, so index 4 is the
    // next hop of the first matching line.
    out = ipv6_groups(pieces[4]);
    return 1;
}

int get_ipv6_addr(std::string& out, int& prefix, const char* ifname)
{
    std::string lines = proc_lines("/proc/net/if_inet6", "", ifname);
    if (lines.empty())
        return 0;
    std::vector<std::string> pieces = split_at_blanks(lines);
    if (pieces.size() < 3)
        return 0;
    out = ipv6_groups(pieces[0]);
    // The third column is the prefix length in hexadecimal: "40" gives 64.
    prefix = static_cast<int>(strtol(pieces[2].c_str(), nullptr, 16));
    return 1;
}

std::string gateway_from_addr(const unsigned char addr[4])
{
    char text[20];
    snprintf(text, sizeof text, "%d.%d.%d.1", addr[0], addr[1], addr[2]);
    return text;
}

std::string iface_default_gateway(const std::string& ifname)
{
    unsigned char addr[4];
    if (!get_iface_addr(ifname.c_str(), addr))
        return "0.0.0.0";
    return gateway_from_addr(addr);
}

std::string in_addr_to_string(const unsigned char addr[4])
{
    char text[20];
    snprintf(text, sizeof text, "%d.%d.%d.%d", addr[0], addr[1], addr[2], addr[3]);
    return text;
}

uint32_t string_to_ip(const std::string& text) { return ip_string_to_uint(text.c_str()); }

std::string ip_to_string(uint32_t address) { return uint_to_ip_string(address); }

int print_formatted_message(const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 2047 characters and stays terminated.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Printed through "%s" so that percent signs in the finished text are not read as conversions
    // again.
    return printf("%s", text);
}
