/*
 * Gives a test its own folder under /tmp, points the settings paths into it and resets the records
 * to defaults; the folder is deleted afterwards. The read and write helpers work on real files,
 * while the saved_ helpers look at the text that settings_file_text makes from the current
 * records, so they need no save first.
 */
#include "tests/settings/settings_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {
int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }
} // namespace

device_probes no_devices() { return device_probes{no_interface, no_modem}; }

void settings_fixture::SetUp()
{
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/settings_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    mkdir((dir + "/web").c_str(), 0700);
    paths.persistent = dir + "/nodu_persistent.ini";
    paths.main = dir + "/nodu.ini";
    paths.web_persistent = dir + "/web/nodu_persistent.ini";
    paths.web_main = dir + "/web/nodu.ini";
    default_config(no_devices());
}

void settings_fixture::TearDown()
{
    std::string command = "rm -rf '" + dir + "'";
    // gtest runs TearDown even when the assertion in SetUp failed; dir is then still empty.
    if (!dir.empty()) {
        EXPECT_EQ(system(command.c_str()), 0);
    }
}

std::string settings_fixture::write(const std::string& name, const std::string& content)
{
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string settings_fixture::read(const std::string& path) const
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> settings_fixture::saved_lines(bool with_mac)
{
    std::vector<std::string> lines;
    std::stringstream text(settings_file_text(with_mac));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::string settings_fixture::saved_value(const std::string& key)
{
    for (const std::string& line : saved_lines(true))
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    return "<missing>";
}
