// Shared by the network tests: fresh default settings (no Wi-Fi adapter, no modem)
// for every case, so a case's changes never reach the next one.
#pragma once

#include "core/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class network_settings : public ::testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override { reset_settings(); }
    static void reset_settings();
};

// The lines of a text.
std::vector<std::string> text_lines(const std::string& text);
