// libFuzzer target: arbitrary bytes as one datagram from the platform's address,
// through the user agent's parsing and transactions and the agent's handling of
// every event it makes (queries, calls, SDP offers); also the body readers alone.
// Built with clang++ -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "gbagent/manscdp.h"
#include "gbagent/sdp_offer.h"
#include "gbagent/tiny_sip.h"
#include "netutil/ipv4_text.h"

namespace {

// Calls are taken, but no media goes anywhere.
struct quiet_handler : tiny_sip_handler {
    void on_call(sip_session& record) override { record.local_video_port = 1; }
    void on_callclose(sip_session&) override {}
    void on_message(std::string, std::string) override {}
};

tiny_sip* agent = nullptr;
quiet_handler handler;
int sink_port = 0;

// A socket of our own that every answer and reply is sent to, and never read.
int open_sink()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The agent's log lines would flood the run.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    sink_port = open_sink();
    agent = new tiny_sip;
    agent->set_sip_handler(&handler);
    const std::string port = std::to_string(sink_port);
    agent->logon("127.0.0.1", port.c_str(), "34020000002000000001", "34020000001320000001", "pw");
    // Events are handled here, one input at a time, not on the agent's thread.
    agent->stop_events();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    agent->ua().receive(text, size, ip_string_to_uint("127.0.0.1"), sink_port);
    while (std::unique_ptr<sip_event> event = agent->ua().wait_event(0))
        agent->handle_event(*event);

    const std::string body(text, size);
    std::string sn;
    if (read_sn(body, sn) && (sn.empty() || sn.size() > 10))
        __builtin_trap();
    sip_session record;
    read_sdp_offer(body, record);
    if (record.remote_video_port < 0 || record.remote_video_port > 65535)
        __builtin_trap();
    return 0;
}
