#include "platform_process.h"

#include <sstream>

using namespace unit_support;

bool platform_process::start(const std::string& plan, const std::vector<std::string>& options, int port)
{
    std::vector<std::string> argv = {"python3", source_dir() + "/tests/gbagent/platform.py", "192.168.1.1",
                                     std::to_string(port), plan};
    argv.insert(argv.end(), options.begin(), options.end());
    return process_.start(lan_argv(argv)) && process_.wait_for_output("listening", 30000);
}

std::vector<seen_request> platform_process::seen(const std::string& method) const
{
    std::vector<seen_request> out;
    std::istringstream lines(process_.output());
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        seen_request r;
        words >> r.method;
        // Requests only: the platform's own reports are single words or numbers.
        if (r.method.empty() || r.method == "listening" || r.method == "calling" || r.method == "answered" ||
            r.method == "media" || (!method.empty() && r.method != method))
            continue;
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos)
                r.field[word.substr(0, eq)] = word.substr(eq + 1);
        }
        out.push_back(r);
    }
    return out;
}

size_t platform_process::keepalives() const
{
    size_t n = 0;
    for (auto& r : seen("MESSAGE"))
        n += r.field.count("keepalive") && r.field.at("keepalive") == "1" ? 1 : 0;
    return n;
}
