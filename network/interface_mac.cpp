/*
 * Reads an interface's hardware address through iface_request and changes it by running ifconfig.
 * set_iface_mac compares the wanted text with the current address first, so an interface that
 * already has it is not taken down.
 */
#include "network/interface_mac.h"

#include "network/iface_query.h"
#include "network/net_command.h"
#include "network/net_values.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <thread>

int get_iface_mac(const char* name, unsigned char mac[6])
{
    struct ifreq request;
    int rc = iface_request(name, SIOCGIFHWADDR, request);
    if (rc != 1) {
        printf("%s: Get Local MAC Fail!(%s)\r\n", name, rc == 0 ? "socket" : "ioctl");
        return 0;
    }
    memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return 1;
}

std::string mac_to_string(const unsigned char mac[6])
{
    // Six pairs and five colons make 17 characters, plus the terminator.
    char text[18];
    snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

int get_interface_mac(const char* name, std::string& mac)
{
    unsigned char bytes[6];
    if (!get_iface_mac(name, bytes))
        return 0;
    mac = mac_to_string(bytes);
    return 1;
}

void set_iface_mac(const std::string& wanted, const std::string& ifname)
{
    if (wanted == "00:00:00:00:00:00")
        return;
    if (!net_mac_ok(wanted) || !net_ifname_ok(ifname)) {
        printf("%s: MAC address \"%s\" is not six hexadecimal bytes, not set\n", ifname.c_str(), wanted.c_str());
        return;
    }
    unsigned char current[6];
    // When the current address cannot be read, the comparison is skipped and the wanted one is set
    // anyway.
    if (get_iface_mac(ifname.c_str(), current)) {
        std::string text = mac_to_string(current);
        if (strcasecmp(text.c_str(), wanted.c_str()) == 0)
            return;
        printf("%s:%s->%s\n", ifname.c_str(), text.c_str(), wanted.c_str());
    }
    // Many drivers refuse a new hardware address while the interface is up, so it goes down first
    // and comes up again after the change.
    net_run({"ifconfig", ifname, "down"}, echo::off);
    net_run({"ifconfig", ifname, "hw", "ether", wanted}, echo::on);
    net_run({"ifconfig", ifname, "up"}, echo::off);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
}
