/*
 * Holds the entries in a sorted map between loading and saving, so a saved file lists them in key
 * order and without the lines that loading skipped.
 */
#include "gbagent/ini_reader.h"

#include <cstdio>
#include <cstring>
#include <fstream>

int clen(const char* text)
{
    return text ? static_cast<int>(std::strlen(text)) : 0;
}

int ini_reader::load_ini(const std::string& path)
{
    values_.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first "=" splits the line: "a=b=c" gives key "a" and value "b=c". Spaces are kept,
        // and a repeated key keeps its last value.
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values_.empty() ? -1 : 1;
}

int ini_reader::save_ini(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "w+");
    if (!file)
        return -1;
    for (auto& item : values_)
        std::fprintf(file, "%s=%s\r\n", item.first.c_str(), item.second.c_str());
    std::fclose(file);
    return 0;
}

int ini_reader::get_value(const std::string& key, std::string& out) const
{
    auto found = values_.find(key);
    if (found == values_.end())
        return -1;
    out = found->second;
    return 0;
}
