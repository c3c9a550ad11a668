// A fresh settings state for each test: defaults without Wi-Fi or modem, and the
// settings files in a temporary folder of the test's own.
#pragma once

#include "core/settings_files.h"
#include "platform/os/shell.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

class settings_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a file into the test's folder and returns its path.
    std::string write(const std::string& name, const std::string& content);
    std::string read(const std::string& path) const;
    // The lines of the writer's text of the current records.
    static std::vector<std::string> saved_lines(bool with_mac);
    // The value that the writer's text holds for a key ("ip:"), or "<missing>".
    static std::string saved_value(const std::string& key);

    std::string dir;
    settings_paths paths;
    shell_recorder shell; // the commands a save runs are recorded, not run
};

// Detections of a unit without Wi-Fi adapter and modem.
device_probes no_devices();
