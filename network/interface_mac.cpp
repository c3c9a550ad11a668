#include "network/interface_mac.h"

#include "network/net_command.h"
#include "network/net_values.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

int get_iface_mac(const char* name, unsigned char mac[6])
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("%s: Get Local MAC Fail!(socket)\r\n", name);
        return 0;
    }
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
        printf("%s: Get Local MAC Fail!(ioctl)\r\n", name);
        close(fd);
        return 0;
    }
    close(fd);
    memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return 1;
}

std::string mac_to_string(const unsigned char mac[6])
{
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
    if (get_iface_mac(ifname.c_str(), current)) {
        std::string text = mac_to_string(current);
        if (strcasecmp(text.c_str(), wanted.c_str()) == 0)
            return;
        printf("%s:%s->%s\n", ifname.c_str(), text.c_str(), wanted.c_str());
    }
    net_run({"ifconfig", ifname, "down"}, echo::off);
    net_run({"ifconfig", ifname, "hw", "ether", wanted}, echo::on);
    net_run({"ifconfig", ifname, "up"}, echo::off);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
}
