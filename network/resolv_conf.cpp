/*
 * Turns a list of name servers into resolver text, prints it and replaces the target file with it.
 * List order is kept, and so are duplicates.
 */
#include "network/resolv_conf.h"

#include "core/atomic_file.h"
#include "network/net_values.h"

#include <cstdio>

std::string resolv_conf_text(const std::vector<std::string>& servers)
{
    std::string text;
    for (const auto& server : servers) {
        if (net_ipv4_ok(server))
            text += "nameserver " + server + "\n";
        else if (!server.empty())
            printf("resolv.conf: \"%s\" is not an address, left out\n", server.c_str());
    }
    return text;
}

void write_resolv_conf_list_to(const std::string& path, const std::vector<std::string>& servers)
{
    std::string text = resolv_conf_text(servers);
    printf("%s", text.c_str());
    // Also reached with empty text when no entry passed; mode 0644 lets processes of every user
    // read the resolver list.
    replace_file_atomically(path, text, 0644);
}

void write_resolv_conf_list(const std::vector<std::string>& servers)
{
    write_resolv_conf_list_to("/etc/resolv.conf", servers);
}
