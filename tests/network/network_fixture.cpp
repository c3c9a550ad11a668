/*
 * Puts the global settings back to their defaults with probes that find no hardware, and splits
 * text for comparison by line.
 */
#include "tests/network/network_fixture.h"

namespace {

int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

} // namespace

void network_settings::reset_settings() { default_config(device_probes{no_interface, no_modem}); }

std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps past the newline: "a\n\nb\n" gives "a", "" and "b", with no empty last line.
        start = end + 1;
    }
    return lines;
}
