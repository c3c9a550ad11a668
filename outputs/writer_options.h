// Private options of the container writers: one declarative table per writer (name,
// type, default, range, named values) from which the options given as an AVDictionary
// are parsed and range-checked.
#pragma once

#include <map>
#include <string>

struct AVDictionary;

enum class option_type { integer, boolean, flags, real };

struct option_const {
    const char* name;
    long long value;
};

struct option_def {
    const char* name;
    option_type type;
    double default_value;
    double min;
    double max;
    const option_const* consts;  // named values (flags: the flag bits), or null
    int const_count;
};

class option_values {
public:
    double get(const std::string& name) const;
    int get_int(const std::string& name) const { return int(get(name)); }
    void set(const std::string& name, double v) { values_[name] = v; }

private:
    std::map<std::string, double> values_;
};

// Fills out with the defaults of the table, then with every entry of *options whose
// name is in the table; those entries are removed from *options, the others stay
// for the caller to see. A value that does not parse or lies outside its range is
// reported with "Invalid value '%s' for option '%s'\n" and gives AVERROR(EINVAL).
int parse_writer_options(const option_def* table, int count, AVDictionary** options,
                         option_values& out);
