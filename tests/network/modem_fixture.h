// Shared by the modem tests: fresh settings and modem status for each case, every
// command answered by a recorder (lsusb from `lsusb`), and the unit's port paths
// pointed back at the unit's names when a case ends.
#pragma once

#include "network/modem_port.h"
#include "network/modem_status.h"
#include "platform/os/shell.h"
#include "tests/network/network_fixture.h"

#include <algorithm>
#include <string>

inline bool has_call(const shell_recorder& r, const std::string& text)
{
    auto texts = r.texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

class modem_test : public network_settings {
protected:
    void SetUp() override
    {
        network_settings::SetUp();
        g4_status_edit([](g4_status_values& s) { s = g4_status_values{}; });
        recorder.set_reply([this](const std::string& text) {
            if (text == "lsusb")
                return lsusb;
            if (text == "ifconfig -a")
                return ifconfig_listing;
            return std::string();
        });
    }
    void TearDown() override
    {
        for (const char* p : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"})
            set_modem_port_path(p, "");
        network_settings::TearDown();
    }
    shell_recorder recorder;
    std::string lsusb;
    std::string ifconfig_listing;
};
