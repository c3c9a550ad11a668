// Drivers of the USB modems of types 0 (Huawei ME909s), 10 (kelv307) and 11 (Fibocom
// FM150-AE): presence test (lsusb), model and IMEI queries, APN setting, the per-second
// step (dial or one status query) and the reply parsers that fill the modem status
// record. The SIMCom types 1 and 2 are in modem_simcom.h.
#pragma once

#include <string>

bool detect_module_me909s();
bool detect_module_kelv307();
bool detect_module_fm150ae();

std::string get_module_name_me909s();
std::string get_module_name_kelv307();
std::string get_module_name_fm150ae();

std::string get_module_imei_me909s();
std::string get_module_imei_kelv307();
std::string get_module_imei_fm150ae();

void set_apn_kelv307(const std::string& apn, const std::string& user, const std::string& password, int auth_type);
void set_apn_fm150ae(const std::string& apn, const std::string& user, const std::string& password, int auth_type);

int connect_me909s();
int connect_kelv307();
int connect_fm150ae();

void parse_status_me909s(const std::string& reply);
void parse_status_kelv307(const std::string& reply);
void parse_status_fm150ae(const std::string& reply);

// The type-0 dial line for the given settings (printed with the password masked).
std::string me909s_dial_command(const std::string& apn, const std::string& user, const std::string& password,
                                int auth_type);
