// Shared by the modem tests: fresh settings and modem status for each case, every
// command answered by a recorder (lsusb from `lsusb`), and the unit's port paths
// pointed back at the unit's names when a case ends.
#pragma once

#include "core/settings.h"
#include "network/modem_port.h"
#include "network/modem_status.h"
#include "platform/os/shell.h"
#include "tests/network/network_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

inline bool has_call(const shell_recorder& r, const std::string& text)
{
    auto texts = r.texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

// A reply and the modem state its parser should leave in a fresh status record.
struct parsed_case {
    void (*parse)(const std::string&);
    std::string reply;
    std::string mode;
    int strength, status, cme_err;
    std::string provider;
    int net_class = 8; // g4_net_mode: the type-1 driver's network class
};

inline void check_parsed(const parsed_case& c)
{
    g4_status_edit([](g4_status_values& s) { s = g4_status_values{}; });
    c.parse(c.reply);
    auto s = g4_status_snapshot();
    EXPECT_EQ(s.mode, c.mode) << c.reply;
    EXPECT_EQ(s.strength, c.strength) << c.reply;
    EXPECT_EQ(s.status, c.status) << c.reply;
    EXPECT_EQ(s.cme_err, c.cme_err) << c.reply;
    EXPECT_EQ(s.provider, c.provider) << c.reply;
    EXPECT_EQ(g_system_config.g4_net_mode, c.net_class) << c.reply;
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
