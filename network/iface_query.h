// What the network code and the web services ask about interfaces: IPv4 address,
// netmask and broadcast address through socket ioctls, the link state, routes and
// IPv6 data from /proc, and conversions between address texts and numbers.
#pragma once

#include <cstdint>
#include <string>

struct ifreq;
// Issues one interface ioctl on a fresh IPv4 datagram socket (the name is cut to
// 15 characters): 1 on success, 0 when no socket could be made, -1 when the
// request failed.
int iface_request(const char* name, unsigned long request, struct ifreq& req);

// Each gives 1 and the 4 address bytes (network byte order), or 0.
int get_iface_addr(const char* name, unsigned char addr[4]);
int get_iface_netmask(const char* name, unsigned char addr[4]);
int get_iface_broadcast(const char* name, unsigned char addr[4]);
// 1 when the link is up; 0 when it is down or cannot be asked.
int get_link_status(const char* name);

// The gateway (as the kernel prints it) of the first /proc/net/route line holding
// pattern; 1 when the file could be read (gateway untouched without a match).
int get_route_gateway(uint32_t& gateway, const char* pattern);
// The IPv6 default route's next hop on the interface in eight-group form; 1 when found.
int get_ipv6_default_route(std::string& out, const char* ifname);
// The interface's IPv6 address in eight-group form and its prefix length; 1 when found.
int get_ipv6_addr(std::string& out, int& prefix, const char* ifname);

// "a.b.c.1" from the first three bytes of an address in network byte order.
std::string gateway_from_addr(const unsigned char addr[4]);
// gateway_from_addr of the interface's address, or "0.0.0.0" without one.
std::string iface_default_gateway(const std::string& ifname);
std::string in_addr_to_string(const unsigned char addr[4]);
// Dotted text to a host-order number (first component most significant) and back.
uint32_t string_to_ip(const std::string& text);
std::string ip_to_string(uint32_t address);
// Formats and prints a message; the printf result.
int print_formatted_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
