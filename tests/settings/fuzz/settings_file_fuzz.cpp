// libFuzzer target: arbitrary bytes as a settings file through the reader, validation,
// the upload check and reload, the writer and every XML view; each view must stay
// well-formed XML, the writer's text must keep one line per key, and a reloaded
// upload must give what the load sequence gave. Built with clang++ -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/settings.h"
#include "core/settings_files.h"
#include "core/settings_validate.h"
#include "core/settings_xml.h"
#include "core/xml_stream.h"
#include "platform/device/chip_sensor.h"
#include "platform/os/shell.h"
#include "tests/support/xml_wellformed.h"

// The reader never runs a command or reads the chip: the target links without the
// platform layer.
int shell_system(const std::string&) { return -1; }
int shell_read(const std::string&, std::string&) { return -1; }
int tsensor_read() { return 0; }

namespace {

std::string file_path;

int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

void check_view(const std::string& fragment)
{
    const std::string problem = xml_check::problem("<r>" + fragment + "</r>");
    if (!problem.empty()) {
        fprintf(stderr, "malformed view: %s\n", problem.c_str());
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The settings file of the run, in the run's scratch folder (TMPDIR), removed when
    // libFuzzer ends the run.
    const char* tmp = getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/settings_fuzz.XXXXXX";
    const int fd = mkstemp(&name[0]);
    if (fd >= 0) close(fd);
    file_path = name;
    atexit([] { unlink(file_path.c_str()); });
    // The reader's and validation's messages would flood the run.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* file = fopen(file_path.c_str(), "wb");
    if (!file) return 0;
    fwrite(data, 1, size, file);
    fclose(file);

    default_config(device_probes{no_interface, no_modem});
    load_config_file(file_path);
    validate_config();

    const std::string text = settings_file_text(true);
    const std::string again = settings_file_text(true);
    if (text != again) __builtin_trap(); // the writer reads, never changes
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines != 2025) __builtin_trap(); // one line per key, whatever the values hold

    // The same bytes as an uploaded settings file: refused with a reason, or
    // accepted and then loaded into the running settings as the start-up loads
    // them.
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string reason;
    if (settings_text_check(input, reason)) {
        reload_config_texts("", input);
        if (settings_file_text(true) != text) __builtin_trap();
    } else if (reason.empty()) {
        __builtin_trap();
    }

    xml_stream network, advanced;
    config_xml_network(network);
    config_xml_advanced(advanced);
    check_view(network.str());
    check_view(advanced.str());
    for (int g = 0; g < 4; ++g) {
        xml_stream input;
        config_xml_input(input, g);
        check_view(input.str());
        for (int s = 0; s < 4; ++s) {
            xml_stream stream, osd;
            config_xml_stream(stream, g, s);
            check_view(stream.str());
            for (int o = 0; o < 4; ++o) config_xml_osd(osd, g, s, o);
            check_view(osd.str());
        }
    }
    return 0;
}
