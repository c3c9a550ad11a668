// libFuzzer target: arbitrary bytes as the parameters of a settings setter, then every
// getter's document, each of which must stay well-formed XML whatever was stored.
// The first byte picks the setter; the rest is "name=value" pairs split at "&", taken
// as raw bytes (as after URL decoding). Built with clang++ -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/settings.h"
#include "core/settings_validate.h"
#include "platform/device/chip_sensor.h"
#include "platform/os/shell.h"
#include "tests/support/xml_wellformed.h"
#include "web/api_actions.h"
#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_system.h"

// The setters' outside actions do nothing here but validation; the target links
// without the media, network and platform layers.
int shell_system(const std::string&) { return -1; }
int shell_read(const std::string&, std::string&) { return -1; }
int tsensor_read() { return 0; }

settings_api_actions& api_actions()
{
    static settings_api_actions actions = [] {
        settings_api_actions a;
        a.save_config = [] {};
        a.validate_config = [] { validate_config(); };
        a.pipeline_restart = [] {};
        a.group_reset = [](int) {};
        a.live_encoder_change = [](int, int, const stream_config&) { return 0; };
        a.live_qp_change = [](int, int) { return 0; };
        a.osd_invalidate = [] {};
        a.receiver_audio_routing = [] { return 0; };
        a.wifi_restart = [] {};
        a.ntp_start = [] {};
        a.write_time_zone = [] {};
        a.vga_auto_adjust = [] {};
        return a;
    }();
    return actions;
}

namespace {

using handler = api_handler;

int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

api_params split_params(const std::string& text)
{
    api_params params;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(pos, end - pos);
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) params.push_back({pair, ""});
        else params.push_back({pair.substr(0, equals), pair.substr(equals + 1)});
        pos = end + 1;
    }
    return params;
}

void check_document(const char* route, const api_reply& reply)
{
    const std::string problem = xml_check::problem(reply.second);
    if (!problem.empty()) {
        fprintf(stderr, "%s: malformed document: %s\n", route, problem.c_str());
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The setters' messages would flood the run.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static const handler setters[] = {api_set_sys, api_set_adv, api_set_input, api_set_output, api_set_osd};
    static const struct {
        const char* route;
        handler get;
    } getters[] = {{"/get_sys", api_get_sys},
                   {"/get_adv", api_get_adv},
                   {"/get_input", api_get_input},
                   {"/get_output", api_get_output},
                   {"/get_osd", api_get_osd}};
    default_config(device_probes{no_interface, no_modem});
    validate_config();
    const api_params params = split_params(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    api_reply reply;
    const api_request request{"/set", params, "admin", "tulip", 1, 80, 0x7F000001};
    setters[data[0] % 5](request, reply);
    for (const auto& g : getters) {
        api_reply document;
        g.get(api_request{g.route, params, "admin", "tulip", 1, 80, 0x7F000001}, document);
        check_document(g.route, document);
    }
    return 0;
}
