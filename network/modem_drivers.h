// Drivers of the supported USB modems: presence test (lsusb), model and IMEI queries, APN
// setting, the per-second step (dial or one status query) and the reply parsers that
// fill the modem status record. Types 0 (Huawei ME909s), 10 (kelv307), 11 (Fibocom
// FM150-AE); the SIMCom types 1 and 2 offer presence, model and IMEI only so far.
#pragma once

#include <string>

bool detect_module_me909s();
bool detect_module_sim7600();
bool detect_module_a7600();
bool detect_module_kelv307();
bool detect_module_fm150ae();

std::string get_module_name_me909s();
std::string get_module_name_sim7600();
std::string get_module_name_a7600();
std::string get_module_name_kelv307();
std::string get_module_name_fm150ae();

std::string get_module_imei_me909s();
std::string get_module_imei_sim7600();
std::string get_module_imei_a7600();
std::string get_module_imei_kelv307();
std::string get_module_imei_fm150ae();

// False (and a message) when a text holds a double quote or a line break, which would
// end the AT command's quoted field early and let the rest be read as another command.
bool at_field_ok(const std::string& text);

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
// The model out of an "AT+CGMM" or "ATI" reply: the line from `word` (after it when
// `after` is set), or the whole reply when the word or its line end is missing.
std::string model_from_reply(const std::string& reply, const std::string& word, bool after);
