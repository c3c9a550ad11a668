// /etc/resolv.conf: one "nameserver" line per resolver, written whole. Entries that
// are not IPv4 addresses (an empty line, garbage from a lease file) are left out,
// so the resolver file never holds a line a lease or a setting slipped in.
#pragma once

#include <string>
#include <vector>

// Prints the text and writes it to /etc/resolv.conf (skipped silently when the file
// cannot be written).
void write_resolv_conf_list(const std::vector<std::string>& servers);
void write_resolv_conf_list_to(const std::string& path, const std::vector<std::string>& servers);
// The resolver file's text for the list.
std::string resolv_conf_text(const std::vector<std::string>& servers);
