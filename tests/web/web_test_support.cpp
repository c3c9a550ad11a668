/*
 * Runs the web server inside the test process and gives tests three ways to reach it: raw sockets,
 * curl as a child process, and the settings it reads. A test calls start() first, because url()
 * builds its addresses from the port chosen there. Raw exchanges go from connect_loopback through
 * send_all to read_response, which is built on read_some, while curl_status goes through
 * run_program. The server is shared by the whole process and stops after the last test.
 */
#include "tests/web/web_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/layer_wiring.h"
#include "core/settings.h"
#include "web/web_manager.h"

extern char** environ;

int web_test_server::port = 0;
int web_test_server::second_port = 0;

namespace {

// Binding with sin_port left at 0 makes the kernel pick an unused port, and getsockname writes
// that number back into the address.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Stops the server once every test has run, before the settings and the other
// globals it reads are destroyed, so that no connection or dispatch thread
// outlives them.
struct stop_server_at_end : testing::Environment {
    void TearDown() override { web_server_stop(); }
};
// GoogleTest takes ownership of the environment and deletes it, so it must not be deleted here.
// Its TearDown also runs when no test called start().
testing::Environment* const stop_server = testing::AddGlobalTestEnvironment(new stop_server_at_end);

int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

} // namespace

void web_test_server::start()
{
    // A non-zero port doubles as the "already started" mark, so every test can call start() and
    // only the first call has an effect.
    if (port != 0)
        return;
    wire_layers();
    default_config(device_probes{no_interface, no_modem});
    port = free_port();
    second_port = free_port();
    g_system_config.http_port = uint32_t(second_port);
    web_server_start_on(port, second_port);
}

void enable_every_live_output()
{
    for (auto& group : g_group_config)
        for (stream_config& st : group.stream)
            for (auto* enable : {&st.http_ts_enable, &st.http_flv_enable, &st.http_hls_enable, &st.http_private_enable,
                                 &st.http_jpg_enable, &st.http_mjpg_enable, &st.http_fmp4_enable})
                enable->store(1);
}

int run_program(const std::vector<std::string>& argv, std::string* out, std::string* err)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn; the
    // null pointer ends the list.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see end of file and the
    // loop would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return -1;
    }
    // Standard error is drained on its own thread-free path: read it after stdout
    // would risk a full pipe, so make it non-blocking and poll both.
    std::string o, e;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        // There is no time limit here, so a program that might hang needs its own, such as curl's
        // -m 5.
        if (poll(fds, 2, -1) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe is ignored while the other
                // one is drained.
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? o : e).append(buf, size_t(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = o;
    if (err)
        *err = e;
    // An exit status of 3 returns 3; death by a signal returns -1, as does a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int connect_loopback(int port)
{
    // Close-on-exec keeps programs started by run_program from inheriting the connection and
    // holding it open after the test closes it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process. A send may take only part of the bytes, hence the loop.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::string read_some(int fd, size_t length, int timeout_ms)
{
    std::string out;
    // One deadline covers all the reads, so a peer that trickles bytes cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < length) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        ssize_t n = read(fd, buf, std::min(sizeof(buf), length - out.size()));
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    return out;
}

std::string read_response(int fd, int timeout_ms)
{
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Reading single bytes stops exactly after the blank line and leaves the body in the
        // socket. The time-out applies anew to each byte, then once to the body.
        std::string b = read_some(fd, 1, timeout_ms);
        if (b.empty())
            return head;
        head += b;
    }
    size_t pos = head.find("Content-Length: ");
    if (pos == std::string::npos)
        return head;
    // 16 is the length of "Content-Length: ", and strtoul stops at the carriage return:
    // "Content-Length: 42" gives 42.
    size_t length = strtoul(head.c_str() + pos + 16, nullptr, 10);
    return head + read_some(fd, length, timeout_ms);
}

std::string http_exchange(int port, const std::string& request)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        return "";
    send_all(fd, request);
    std::string r = read_response(fd);
    close(fd);
    return r;
}

std::string url(const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(web_test_server::port) + path;
}

int curl_status(const std::string& path, const std::vector<std::string>& extra)
{
    // The body is discarded so that standard output holds only the status code. The extra
    // arguments come later, so a repeated option such as -m replaces the default.
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(path));
    std::string out;
    run_program(argv, &out);
    // Without an HTTP response curl prints 000, which becomes 0; empty output also gives 0.
    return atoi(out.c_str());
}

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pointer is valid only while the string lives and is not modified.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
