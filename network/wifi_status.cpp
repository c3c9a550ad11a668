/*
 * Runs wpa_cli and picks values out of the text it prints. The status functions look up single
 * lines with extract_line_value. The network list takes two steps: wifi_scan starts a scan, and a
 * later wifi_read_scan_results fetches the lines, has them turned into XML and puts the document
 * at the front of a short history. wifi_get_scan_xml answers from that history without running a
 * command. The history is shared between callers and guarded by history_mutex.
 */
#include "network/wifi_status.h"

#include "core/settings.h"
#include "core/xml_stream.h"
#include "network/net_command.h"
#include "network/net_values.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {

bool wifi_on() { return g_system_config.wifi_dev_exist && g_system_config.wifi_enable; }

// wpa_cli of the working directory on the station interface, with one command.
std::string wpa_cli(const std::vector<std::string>& words)
{
    std::string ifname = settings_text(g_system_config.wifi_interface);
    // A refused interface name gives empty output, in which the callers find no key and no header
    // line, so they need no error path of their own.
    if (!net_ifname_ok(ifname))
        return "";
    std::vector<std::string> argv = {"./wpa_cli", "-i" + ifname};
    argv.insert(argv.end(), words.begin(), words.end());
    return net_run_output(argv);
}

std::vector<std::string> split_at(const std::string& text, char separator)
{
    // Empty pieces are kept, so columns hold their place: "a", tab, tab, "b" gives three pieces,
    // the middle one empty. Empty text gives one empty piece.
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

// The last six network lists, newest first.
std::mutex history_mutex;
std::deque<std::string>& history()
{
    // Built on the first call. The reference outlives the call, so callers take history_mutex
    // before calling and hold it while they use the list.
    static std::deque<std::string> documents;
    return documents;
}

} // namespace

void extract_line_value(const std::string& output, const std::string& key, std::string& out)
{
    // The key is matched anywhere in the output, not just at the start of a line. A caller that
    // needs a line start puts "\n" in front of the key.
    size_t at = output.find(key);
    if (at == std::string::npos)
        return;
    size_t value = at + key.size();
    size_t end = output.find('\n', value);
    // A last line without its newline counts as incomplete and is not used.
    if (end == std::string::npos)
        return;
    out = output.substr(value, end - value);
}

int wifi_is_connected(std::string& ssid)
{
    if (!wifi_on())
        return 0;
    std::string output = wpa_cli({"status"});
    std::string state;
    extract_line_value(output, "wpa_state=", state);
    // The leading newline keeps the search from stopping inside "bssid=", which also contains
    // "ssid=".
    extract_line_value(output, "\nssid=", ssid);
    printf("wifi state=%s\n", state.c_str());
    return state == "COMPLETED" ? 1 : 0;
}

void wifi_get_link_info(std::string& state, std::string& ssid, std::string& ip, std::string& freq,
                        std::string& level)
{
    if (!wifi_on())
        return;
    std::string output = wpa_cli({"status"});
    extract_line_value(output, "wpa_state=", state);
    extract_line_value(output, "\nssid=", ssid);
    extract_line_value(output, "\nip_address=", ip);
    // Also runs when no ssid line was found: an ssid that came in empty then leaves as "Hidden
    // Network".
    decode_ssid(ssid);
    std::string bssid;
    // Searched without a leading newline, so that it also matches on the first line of the output.
    extract_line_value(output, "bssid=", bssid);
    // Only a MAC address goes back to wpa_cli as an argument.
    if (bssid.size() == 17 && net_mac_ok(bssid)) {
        // Frequency and level come from a second command; without a valid BSSID both keep the
        // caller's values.
        std::string details = wpa_cli({"bss", bssid});
        extract_line_value(details, "\nfreq=", freq);
        extract_line_value(details, "\nlevel=", level);
    }
}

void wifi_scan()
{
    if (wifi_on())
        wpa_cli({"scan"});
}

void wifi_read_scan_results()
{
    if (!wifi_on())
        return;
    std::string output = wpa_cli({"scan_r"});
    size_t header_end = output.find('\n');
    // Output without a header line stores nothing, so the previous list stays the newest.
    if (header_end == std::string::npos)
        return;
    wifi_build_scan_xml(split_at(output.substr(header_end + 1), '\n'));
}

void wifi_build_scan_xml(const std::vector<std::string>& lines)
{
    xml_stream xml;
    xml << "<wifi>\r\n";
    int id = 0;
    for (const auto& line : lines) {
        // Ends the list instead of skipping the line. The empty piece that split_at yields after
        // the final newline stops the loop here.
        if (line.size() < 20)
            break;
        std::vector<std::string> fields = split_at(line, '\t');
        // A result line has the BSSID (17 characters), frequency, signal level, flags and SSID.
        // The flags are not passed on, and a line with an empty SSID is left out.
        if (fields.size() != 5 || fields[0].size() != 17 || fields[4].empty())
            continue;
        // id advances just for networks that are written, so the numbers run from 0 without gaps.
        xml << "<ap id=\"" << id++ << "\">\r\n";
        xml.write_text("mac", fields[0]);
        xml.write_text("frequency", fields[1]);
        xml.write_text("level", fields[2]);
        std::string ssid = fields[4];
        decode_ssid(ssid);
        xml.write_text("ssid", ssid);
        xml << "</ap>\r\n";
    }
    xml << "</wifi>\r\n";
    wifi_store_scan_xml(xml.str());
}

void wifi_store_scan_xml(const std::string& text)
{
    std::lock_guard<std::mutex> lock(history_mutex);
    history().push_front(text);
    // One document is added per call, so dropping one is enough to keep the limit.
    if (history().size() > 6)
        history().pop_back();
}

std::string wifi_get_scan_xml()
{
    std::lock_guard<std::mutex> lock(history_mutex);
    return history().empty() ? "<wifi>\r\n</wifi>\r\n" : history().front();
}

void decode_ssid(std::string& text)
{
    // Cuts the text at its backslashes and decodes the pieces that follow one. "caf\xc3\xa9"
    // splits into "caf", "xc3" and "xa9", which gives "caf" and the two bytes of an accented e.
    std::string out;
    size_t pos = 0;
    bool after_backslash = false;
    // pos may equal the size after a trailing backslash; substr then returns an empty piece and
    // the loop ends at the npos test.
    while (pos <= text.size()) {
        size_t cut = text.find('\\', pos);
        std::string piece = text.substr(pos, cut == std::string::npos ? std::string::npos : cut - pos);
        if (!piece.empty()) {
            if (after_backslash && piece.size() >= 3 && piece[0] == 'x') {
                unsigned value = static_cast<unsigned>(strtoul(piece.substr(1, 2).c_str(), nullptr, 16));
                // Zero bytes are dropped, so an SSID made of "\x00" escapes alone comes out empty
                // and gets the hidden name.
                if ((value & 0xff) != 0)
                    out += static_cast<char>(value & 0xff);
                out += piece.substr(3);
            } else {
                out += piece;
            }
        }
        if (cut == std::string::npos)
            break;
        // Set from the first backslash on: an "x41" that opens the text is plain text, not an
        // escape.
        after_backslash = true;
        pos = cut + 1;
    }
    text = out.empty() ? "Hidden Network" : out;
}
