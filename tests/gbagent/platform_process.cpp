/*
 * Runs the platform script as a background process and turns its printed lines into records a test
 * can query. Starting succeeds only once the script has printed its ready word. Each query parses
 * the whole output anew, and the keepalive count is built on such a query. The marker is sent from
 * a socket of its own and needs no object.
 */
#include "platform_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
        // The first word is taken as the method; a blank line leaves it empty and is skipped.
        words >> r.method;
        // Requests only: the platform's own reports are single words or numbers.
        if (r.method.empty() || r.method == "listening" || r.method == "calling" || r.method == "answered" ||
            r.method == "media" || (!method.empty() && r.method != method))
            continue;
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            // Splits at the first '=', so a=b=c gives field a the value b=c. A repeated key keeps
            // its last value.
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
    // The count test comes before at(), which would throw for a request without the field.
    for (auto& r : seen("MESSAGE"))
        n += r.field.count("keepalive") && r.field.at("keepalive") == "1" ? 1 : 0;
    return n;
}

void send_marker_to_platform(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "192.168.1.1", &to.sin_addr);
    const std::string marker = "OPTIONS sip:192.168.1.1 SIP/2.0\r\nCall-ID: marker\r\nCSeq: 1 OPTIONS\r\n\r\n";
    sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}
