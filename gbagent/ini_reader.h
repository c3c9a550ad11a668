// A small key=value file reader and writer carried by the library.
#pragma once

#include <map>
#include <string>

// The length of a C text (0 for none).
int clen(const char* text);

class ini_reader {
public:
    // Empties the map and reads "key=value" lines (a trailing CR dropped; lines
    // without "=" or starting with it skipped). 1 when entries were read, else -1.
    int load_ini(const std::string& path);
    // Writes every entry as "key=value\r\n"; 0, or -1 when the file cannot be opened.
    int save_ini(const std::string& path);
    void set_value(const std::string& key, const std::string& value) { values_[key] = value; }
    // 0 with the value copied out, -1 when the key is missing.
    int get_value(const std::string& key, std::string& out) const;

private:
    std::map<std::string, std::string> values_;
};
