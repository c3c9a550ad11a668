/*
 * Answers two separate questions about the network. The ping part works down from web hosts to DNS
 * servers to the gateway on a background thread and leaves a number from 1 to 4 in an atomic that
 * status() reads without waiting. check_push_target instead runs on its caller's thread and tries
 * a TCP connection to the host of a push URL. The hosts to ping sit in a mutex-guarded store that
 * each stage copies, so the lock is not held during a ping.
 */
#include "network/connectivity_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/thread/thread.hpp>

#include "core/settings.h"
#include "core/system_clock.h"
#include "core/thread_registry.h"
#include "network/modem.h"
#include "platform/os/shell.h"

namespace {

// A push target that does not answer a connect within this time counts as
// unreachable, so that a stop of the push worker is not held up.
constexpr int connect_timeout_ms = 5000;
constexpr uint32_t startup_grace_s = 24;

// The hosts the probe pings, made on first use and never destroyed: a probe thread
// can still be pinging while the process exits, and reads them again between its
// pings, after the static destructors have run.
struct target_store {
    std::mutex mutex;
    probe_targets targets = default_probe_targets();
};

target_store& targets_store()
{
    static target_store* store = new target_store;
    return *store;
}

// The gateway of the default route in /proc/net/route, empty when there is none.
std::string default_route_gateway()
{
    std::ifstream routes("/proc/net/route");
    std::string line;
    // The first line of the table holds the column headings and is dropped.
    std::getline(routes, line);
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        if (!(fields >> name >> destination >> gateway) || destination != "00000000")
            continue;
        in_addr address;
        // The kernel prints the network-order word as a plain number, so the parsed value goes
        // into s_addr without htonl: on a little-endian machine 0101A8C0 becomes 192.168.1.1.
        address.s_addr = uint32_t(strtoul(gateway.c_str(), nullptr, 16));
        // A default route straight onto an interface has gateway 0 and gives nothing to ping, so
        // the search goes on to the next line.
        if (address.s_addr == 0)
            continue;
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
    }
    return std::string();
}

// The modem is enabled and preferred for the default route but not online.
bool modem_route_down()
{
    const system_config& sys = g_system_config;
    return sys.g4_dev_exist && sys.g4_enable && uint32_t(sys.route_order) > 1 && !g4_is_online();
}

// A blocking connect bounded by connect_timeout_ms; true when it succeeds.
bool connect_within(int socket, const sockaddr_in& address)
{
    int flags = fcntl(socket, F_GETFL, 0);
    // Non-blocking mode makes connect return at once with EINPROGRESS, which leaves the waiting to
    // poll and its time limit.
    fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int result = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd waiting{socket, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // Writability only says that the attempt has ended, and a refused connection ends it too;
        // SO_ERROR tells the two apart, being 0 only after a success.
        result = poll(&waiting, 1, connect_timeout_ms) == 1 &&
                         getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
                     ? 0
                     : -1;
    }
    fcntl(socket, F_SETFL, flags);
    return result == 0;
}

} // namespace

probe_targets default_probe_targets()
{
    probe_targets targets;
    targets.web_hosts = {"www.google.com",  "www.microsoft.com", "www.apple.com",
                         "www.amazon.com",  "www.wikipedia.org", "www.debian.org"};
    targets.dns_servers = {"8.8.8.8", "8.8.4.4", "114.114.114.114", "223.5.5.5"};
    // Stores the function and not its result, so each probe looks up the gateway that is current
    // at that time.
    targets.gateway = default_route_gateway;
    return targets;
}

int ping_host(const std::string& host)
{
    // The host may come from a lease file: it is passed as one argument, never
    // through a shell.
    return shell_exec({"ping", host, "-4", "-c", "2", "-W", "2"});
}

ping_status::ping_status() = default;

ping_status& ping_status::instance()
{
    static ping_status* probe = new ping_status;
    return *probe;
}

int ping_status::status() { return instance().status_.load(); }

void ping_status::restart() { instance().start(); }

void ping_status::set_targets(const probe_targets& targets)
{
    target_store& store = targets_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.targets = targets;
}

probe_targets ping_status::targets_copy()
{
    target_store& store = targets_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.targets;
}

// Allows one probe thread at a time. The previous thread gets up to a second to finish and is
// joined; if it is still running, thread_ is left alone so that a later call can join it. count_
// is the number of threads started and not yet joined, so it is 0 or 1 between calls.
void ping_status::start()
{
    if (thread_ && thread_->joinable()) {
        if (!thread_->timed_join(boost::posix_time::milliseconds(1000)))
            return;
        --count_;
        printf("ping done %d\n", count_);
    }
    ++count_;
    try {
        thread_ = std::make_shared<boost::thread>(&ping_status::ping, this);
    } catch (const boost::thread_resource_error&) {
        // Takes back the increment. The old thread, if there was one, is already joined here, so
        // the next restart skips the join and simply tries again.
        --count_;
        puts("ping: probe thread not started");
    }
}

// Stops at the first stage that answers, so a smaller number means a farther reach, and a later
// stage runs only after every host of the earlier ones has failed.
int ping_status::probe()
{
    ping_status& self = instance();
    if (self.probe_web_hosts() == 0)
        return 1;
    if (self.probe_dns_servers() == 0)
        return 2;
    return self.probe_gateway() == 0 ? 3 : 4;
}

void ping_status::ping()
{
    thread_register("ping");
    // Written once the whole probe has ended; until then status() keeps giving the previous
    // result.
    status_ = probe();
    thread_unregister(0);
}

int ping_status::probe_web_hosts()
{
    // The loop keeps the returned copy alive until it ends, so set_targets may replace the list in
    // the meantime without disturbing it.
    for (const std::string& host : targets_copy().web_hosts) {
        if (ping_host(host) == 0)
            return 0;
        res_init();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return -1;
}

int ping_status::probe_dns_servers()
{
    for (const std::string& address : targets_copy().dns_servers) {
        if (ping_host(address) == 0)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return -1;
}

int ping_status::probe_gateway()
{
    probe_targets targets = targets_copy();
    std::string gateway = targets.gateway ? targets.gateway() : std::string();
    // An unknown gateway counts as no answer, without a ping.
    return !gateway.empty() && ping_host(gateway) == 0 ? 0 : -1;
}

bool check_push_target(const char* url)
{
    if (modem_route_down())
        return false;
    if (!url || seconds_since_start() <= startup_grace_s || !*url)
        return false;
    static const struct {
        const char* scheme;
        int port;
    } schemes[] = {{"rtmp://", 1935}, {"rtmps://", 1935}, {"rtmpt://", 1935}, {"rtsp://", 554}};
    const std::string text(url);
    size_t start = std::string::npos;
    int port = 0;
    for (const auto& s : schemes) {
        size_t at = text.find(s.scheme);
        if (at != std::string::npos) {
            start = at + strlen(s.scheme);
            port = s.port;
            break;
        }
    }
    // A URL that names no host the push can reach says so at every test (the URL
    // itself may hold a stream key and is not printed).
    const char* unusable = "push url is not rtmp, rtmps, rtmpt or rtsp with a host";
    if (start == std::string::npos) {
        puts(unusable);
        return false;
    }
    std::string authority = text.substr(start, text.find('/', start) - start);
    if (authority.empty()) {
        puts(unusable);
        return false;
    }
    // The user part has to go before the search for a colon, or the colon between user and
    // password would be taken for the one before the port.
    size_t user = authority.find('@');
    if (user != std::string::npos)
        authority.erase(0, user + 1);
    std::string host = authority;
    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        // A colon with nothing after it keeps the default port of the scheme.
        if (colon + 1 < authority.size())
            port = atoi(authority.c_str() + colon + 1);
    }
    if (host.empty()) {
        puts(unusable);
        return false;
    }
    printf("push:%s,%d\n", host.c_str(), port);

    // The static initializer runs once; the setting holds for the whole process, where a write to
    // a closed connection then fails with EPIPE instead of ending the program.
    static const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* resolved = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &resolved) != 0 || !resolved)
        return false;
    // Only the first address is tried. The AF_INET hint makes the cast valid, and the copy lets
    // the list be freed at once; no service was asked for, so the port is filled in below.
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(resolved->ai_addr);
    freeaddrinfo(resolved);
    address.sin_port = htons(uint16_t(port));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool reachable = connect_within(s, address);
    shutdown(s, SHUT_RDWR);
    close(s);
    printf("closesocket %d\n", s);
    return reachable;
}

std::string resolve_host(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    int error = getaddrinfo(name.c_str(), nullptr, &hints, &results);
    if (error != 0) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(error));
        return std::string();
    }
    char text[256];
    memset(text, 0, sizeof text);
    for (addrinfo* r = results; r; r = r->ai_next) {
        int failed = getnameinfo(r->ai_addr, r->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        if (failed == 0)
            break;
        fprintf(stderr, "error in getnameinfo: %s \n", gai_strerror(failed));
        // Clears the buffer so that an empty text is returned when no entry can be converted.
        memset(text, 0, sizeof text);
    }
    freeaddrinfo(results);
    return text;
}
