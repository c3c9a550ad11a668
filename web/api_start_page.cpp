/*
 * Joins the executable's folder with the index file for the configured language and reads that
 * file from disk on each request, so an edited page shows without a restart.
 */
#include "web/api_start_page.h"

#include "core/settings.h"
#include "core/system_utils.h"

#include <cstdio>
#include <vector>

const char* start_page_file(const std::string& language)
{
    return language == "english" ? "indexE.html" : "index.html";
}

bool api_index(const api_request& request, api_reply& reply)
{
    const std::string file = get_exe_path() + "/web/" + start_page_file(settings_text(g_system_config.language));
    FILE* in = fopen(file.c_str(), "rb");
    if (!in)
        return false;
    std::string body;
    std::vector<char> block(204800);
    size_t n;
    while ((n = fread(block.data(), 1, block.size(), in)) > 0) {
        body.append(block.data(), n);
        // fread returns a short block only at the end or on an error.
        if (n < block.size())
            break;
    }
    fclose(in);
    reply.first = "text/html";
    reply.second = std::move(body);
    return true;
}
