// The 4G/5G modem manager: finds which supported USB modem is plugged in (lsusb), starts
// it (band, APN, interface up, DHCP client) and hands its driver one step a second;
// while none is present it asks the bus only every modem_probe_period seconds.
#pragma once

#include <cstdint>
#include <string>

// On the main thread at start-up and on the timer thread afterwards.
int g4_detect();
int g4_exists();
// The cached model and IMEI ("unknown" / "unkown" while none is known). They never talk
// to the modem, so the web thread may ask: a request that finds a cache empty leaves
// the modem query to the next per-second step.
std::string g4_get_module_name();
std::string g4_get_imei();
std::string g4_imei();
// Asks the driver for the model and IMEI that are not cached yet.
void g4_fill_caches();
void g4_set_apn(const std::string& apn, const std::string& user, const std::string& password, int auth_type);
void g4_set_band();
int g4_get_dialmode();
int g4_connect();
void g4_start();
void g4_init();
int g4_poll();
// The timer's modem step at its second `seconds`: a present modem is stepped every
// second (g4_poll); while none is present the bus is asked only every
// modem_probe_period seconds, since a modem plugged in takes longer than that to come
// up (and the one present at start-up is found by the start-up code).
constexpr uint32_t modem_probe_period = 10;
void g4_timer_step(uint32_t seconds);

void g4_get_status(std::string& mode, int& strength, int& status, int& online_seconds, int& cme_err);
bool g4_is_online();

// Received and sent kilobytes of an interface, from 64-bit byte counters; the out values
// stay as passed when the interface is not listed.
void get_iface_traffic(const std::string& iface, uint64_t& rx_kbytes, uint64_t& tx_kbytes);
// The same from a /proc/net/dev text.
bool iface_traffic_from(const std::string& proc_net_dev, const std::string& iface, uint64_t& rx_bytes,
                        uint64_t& tx_bytes);
