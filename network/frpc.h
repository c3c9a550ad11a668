// The frp tunnel client /tmp/frpc, kept running while frp_enable is set; its
// configuration /tmp/frpc.ini is filled from the image's template /tmp/frpc.txt
// at every start.
#pragma once

#include <string>

// Starts the client when frp_enable is set and no frpc runs.
void frpc_check();
void frpc_start();
// Writes /tmp/frpc.ini; false when a value is refused or the file cannot be written.
bool frpc_write_config();
// The template with "%%frp_server_addr%%", "%%frp_server_port%%" and
// "%%frp_remote_port%%" replaced (first occurrence each); false for a server
// address that is not a host name or address.
bool frpc_config_text(const std::string& template_text, std::string& out);
