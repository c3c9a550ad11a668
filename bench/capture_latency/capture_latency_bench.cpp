// Capture to client, end to end: how long after a picture was captured its first and
// last byte reach a loopback HTTP-TS client, by the kernel's receive stamp. Run inside
// the sandbox by capture-latency.sh, in one of two modes:
//
//   capture_latency_bench unit SECONDS
//       runs the whole unit in this process (start-up and pipeline loop, as encoderd
//       does), notes each picture of stream 0 as the stream pump hands it to the
//       outputs (its capture stamp, the platform's monotonic clock), reads /0.ts on
//       port 80 and pairs each video PES with its picture by the time stamps;
//   capture_latency_bench ffmpeg PORT SECONDS
//       reads an ffmpeg command line's MPEG-TS over HTTP on PORT, whose pictures carry
//       their wall-clock capture time as their time stamps (setpts=RTCTIME, copyts).
//
// Prints the median, 99th percentile and maximum of capture -> first byte and capture ->
// last byte, over the pictures after the first two seconds, and the resolution of the
// stamps they come from. A picture whose figure comes out negative (its capture stamp
// after its receive) is refused and counted, never taken into the figures, and the
// stamps tell why (reordering, stamps on a frame-rate grid, a clock apart); when more
// than a tenth of the pictures are refused the rest would mislead: the run fails. Asserts nothing; a run that measured no picture (no stream,
// no picture paired) or refused too many prints why and no figure, and exits with
// status 1. A bad argument stops it at once with status 2.
#include "app/pipeline_loop.h"
#include "bench/lib/bench_args.h"
#include "app/startup.h"
#include "media/frame_dispatch.h"
#include "outputs/output_carriers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

int64_t clock_ns(clockid_t id)
{
    timespec t{};
    clock_gettime(id, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One video PES as the client saw it: its PTS (33 bits) and the kernel's receive
// stamps (CLOCK_REALTIME) of its first and last TS packet.
struct pes_seen {
    int64_t pts = -1;
    int64_t first_ns = 0, last_ns = 0;
};

int connect_loopback(int port, double give_up_s)
{
    const int64_t end = clock_ns(CLOCK_MONOTONIC) + int64_t(give_up_s * 1e9);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        if (clock_ns(CLOCK_MONOTONIC) > end)
            return -1;
        usleep(20000);
    }
}

int64_t read_pts(const uint8_t* p)
{
    return (int64_t(p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 | int64_t(p[3]) << 7 |
           int64_t(p[4] >> 1);
}

// Finds the video PES in a run of 188-byte TS packets, each packet with a stamp: the
// video PID is the one whose PES carries a video stream id.
class pes_scanner {
public:
    void packet(const uint8_t* p, int64_t first_stamp, int64_t last_stamp)
    {
        if (p[0] != 0x47)
            return;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const bool start = p[1] & 0x40;
        size_t payload = 4;
        if (p[3] & 0x20)
            payload = 5 + p[4];
        if ((p[3] & 0x10) && payload + 14 <= 188 && start && p[payload] == 0 && p[payload + 1] == 0 &&
            p[payload + 2] == 1 && (p[payload + 3] & 0xF0) == 0xE0)
            video_pid_ = pid;
        if (pid != video_pid_)
            return;
        if (start) {
            if (current_.pts >= 0)
                out_.push_back(current_);
            current_ = pes_seen();
            current_.first_ns = first_stamp;
            if (payload + 14 <= 188 && (p[payload + 7] & 0x80))
                current_.pts = read_pts(p + payload + 9);
        }
        current_.last_ns = last_stamp;
    }
    // The PES seen so far, the one still open included.
    std::vector<pes_seen> seen() const
    {
        std::vector<pes_seen> all = out_;
        if (current_.pts >= 0)
            all.push_back(current_);
        return all;
    }

private:
    int video_pid_ = -1;
    pes_seen current_;
    std::vector<pes_seen> out_;
};

// Reads the stream for `seconds` from its first byte (waiting two minutes at most for
// it) and returns its video PES in order; at_first_byte (when given) is called as the
// first byte comes.
std::vector<pes_seen> read_stream(int port, const char* path, double seconds,
                                  const std::function<void()>& at_first_byte = nullptr)
{
    std::vector<pes_seen> out;
    const int fd = connect_loopback(port, 120);
    if (fd < 0) {
        printf("no connection to port %d\n", port);
        return out;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        close(fd);
        return out;
    }
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> pending;  // bytes not yet parsed, with the stamp of the read that brought them
    std::vector<int64_t> stamps;
    bool header_done = false;
    pes_scanner scanner;
    // The span read runs from the first byte: a server may take its connection
    // long before it has encoded anything (an ffmpeg command line listens first).
    const int64_t give_up = clock_ns(CLOCK_MONOTONIC) + int64_t(120 * 1e9);
    int64_t end = give_up;
    uint8_t buf[188 * 7];
    char control[256];
    while (clock_ns(CLOCK_MONOTONIC) < end) {
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &m, 0);
        if (n == 0)
            break;
        if (n < 0)
            continue;
        if (end == give_up) {
            end = std::min(give_up, clock_ns(CLOCK_MONOTONIC) + int64_t(seconds * 1e9));
            if (at_first_byte)
                at_first_byte();
        }
        int64_t stamp = clock_ns(CLOCK_REALTIME);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t;
                memcpy(&t, CMSG_DATA(c), sizeof t);
                stamp = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
            }
        pending.insert(pending.end(), buf, buf + n);
        stamps.insert(stamps.end(), size_t(n), stamp);
        size_t at = 0;
        if (!header_done) {
            const std::string text(pending.begin(), pending.end());
            const size_t h = text.find("\r\n\r\n");
            if (h == std::string::npos)
                continue;
            header_done = true;
            at = h + 4;
        }
        for (;;) {
            while (at < pending.size() && pending[at] != 0x47)
                ++at;
            if (at + 188 > pending.size())
                break;
            scanner.packet(pending.data() + at, stamps[at], stamps[at + 187]);
            at += 188;
        }
        pending.erase(pending.begin(), pending.begin() + long(std::min(at, pending.size())));
        stamps.erase(stamps.begin(), stamps.begin() + long(std::min(at, stamps.size())));
    }
    close(fd);
    out = scanner.seen();
    if (!out.empty())
        out.pop_back();  // its last packets may not have come
    return out;
}

struct figures {
    size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};

figures summarize(std::vector<double> v)
{
    figures f;
    f.count = v.size();
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    f.p50 = v[v.size() / 2];
    f.p99 = v[std::min(v.size() - 1, size_t(std::ceil(double(v.size()) * 0.99)) - 1)];
    f.max = v.back();
    return f;
}

// Moves the pairs whose capture -> first byte is negative out of first and last:
// how many there were.
size_t refuse_negative(std::vector<double>& first, std::vector<double>& last)
{
    std::vector<double> f, l;
    size_t refused = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i] < 0 || last[i] < 0) {
            ++refused;
            continue;
        }
        f.push_back(first[i]);
        l.push_back(last[i]);
    }
    first.swap(f);
    last.swap(l);
    return refused;
}

// Prints the figures; false (and no figure) when no picture is left to measure or
// more than a tenth of them were refused (refused_before: those the caller refused
// already, for a time stamp it could not place).
bool print_figures(const char* who, std::vector<double> first, std::vector<double> last, size_t refused_before = 0)
{
    const size_t refused = refused_before + refuse_negative(first, last);
    const size_t pictures = refused + first.size();
    if (refused)
        printf("%s: %zu of %zu pictures refused: capture stamp after the receive (negative figure)\n", who, refused,
               pictures);
    if (first.empty()) {
        printf("%s: FAILED: no picture measured\n", who);
        return false;
    }
    if (refused * 10 > pictures) {
        printf("%s: FAILED: %zu of %zu pictures refused, more than a tenth: their stamps cannot be placed, no figure\n", who,
               refused, pictures);
        return false;
    }
    const figures a = summarize(first), b = summarize(last);
    printf("%s: %zu pictures; capture -> first byte median %.1f ms, p99 %.1f ms, max %.1f ms; "
           "-> last byte median %.1f ms, p99 %.1f ms, max %.1f ms\n",
           who, a.count, a.p50, a.p99, a.max, b.p50, b.p99, b.max);
    return true;
}

constexpr int64_t pts_wrap = int64_t(1) << 33;

// The smallest step between the distinct values given (microseconds), and their
// median step: what a figure taken from them can resolve.
void print_stamp_steps(const char* what, std::vector<int64_t> us)
{
    std::sort(us.begin(), us.end());
    us.erase(std::unique(us.begin(), us.end()), us.end());
    std::vector<int64_t> steps;
    for (size_t i = 1; i < us.size(); ++i)
        steps.push_back(us[i] - us[i - 1]);
    if (steps.empty())
        return;
    std::sort(steps.begin(), steps.end());
    printf("%s: smallest step %.3f ms, median step %.3f ms\n", what, double(steps.front()) / 1000,
           double(steps[steps.size() / 2]) / 1000);
}

// The unit in this process: the pictures of stream 0 handed to the outputs, by
// capture stamp (monotonic microseconds), each with the time of its hand-over to the
// muxers (monotonic nanoseconds); and the video PES of stream 0's TS chunks as the
// carriers hand them on to the live streams (monotonic stamps).
std::mutex tap_mutex;
std::vector<std::pair<int64_t, int64_t>> captured_us;
pes_scanner handed_on;

void watch_carriers(const carrier_event& e)
{
    if (e.unit != carrier_unit::ts_live || e.stream != 0 || !e.data)
        return;
    const int64_t now = clock_ns(CLOCK_MONOTONIC);
    std::lock_guard<std::mutex> lock(tap_mutex);
    for (int at = 0; at + 188 <= e.length; at += 188)
        handed_on.packet(e.data + at, now, now);
}

// What runs in this process over the measured span, counted, not asked for: the video
// encodes that handed pictures to any receiver (by stream and codec), and the threads
// by name with those that used the processor (the AAC encoders are the "aacenc"
// threads; four of the eight encode, the others wait for a codec that needs them).
std::atomic<bool> measuring{false};
struct stream_pictures {
    size_t count = 0;
    int64_t last_pts = 0;
};
std::map<std::pair<int, int>, stream_pictures> pictures_by_stream;  // (stream, codec) -> pictures in the span

// Each thread of this process: its id -> (name, processor ticks).
std::map<std::string, std::pair<std::string, long long>> thread_ticks()
{
    std::map<std::string, std::pair<std::string, long long>> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        char name[64] = {}, stat[1024] = {};
        FILE* f = fopen((base + "/comm").c_str(), "r");
        if (!f)
            continue;
        if (!fgets(name, sizeof name, f))
            name[0] = 0;
        fclose(f);
        name[strcspn(name, "\n")] = 0;
        for (char* c = name; *c; ++c)
            if (*c == ' ')
                *c = '_';
        f = fopen((base + "/stat").c_str(), "r");
        if (!f)
            continue;
        const size_t n = fread(stat, 1, sizeof stat - 1, f);
        fclose(f);
        stat[n] = 0;
        // After the name in parentheses: state is field 3, utime and stime fields 14, 15.
        const char* rest = strrchr(stat, ')');
        unsigned long long utime = 0, stime = 0;
        if (!rest || sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
            continue;
        out[e->d_name] = {name, (long long)(utime + stime)};
    }
    closedir(dir);
    return out;
}

const char* codec_name(int type)
{
    return type == payload_h264 ? "H.264" : type == payload_h265 ? "H.265" : type == payload_mjpeg ? "MJPEG"
         : type == payload_jpeg ? "JPEG" : "other";
}

// Prints what ran over the span from `before` to now, in lines the script reads:
//   unit ran: N video encode(s): stream S CODEC (P pictures)...
//   unit threads: NAME COUNT (B busy), ...
//   unit busy aacenc: A
void print_what_ran(const std::map<std::string, std::pair<std::string, long long>>& before)
{
    const auto after = thread_ticks();
    std::map<std::string, std::pair<int, int>> by_name;  // name -> (threads, busy)
    for (const auto& t : after) {
        auto& n = by_name[t.second.first];
        ++n.first;
        auto b = before.find(t.first);
        if (b != before.end() && t.second.second > b->second.second)
            ++n.second;
    }
    std::map<std::pair<int, int>, stream_pictures> encodes;
    {
        std::lock_guard<std::mutex> lock(tap_mutex);
        encodes = pictures_by_stream;
    }
    printf("unit ran, counted in this process over the measured span: %zu video encode(s)", encodes.size());
    const char* sep = ": ";
    for (const auto& e : encodes) {
        printf("%sstream %d %s (%zu pictures)", sep, e.first.first, codec_name(e.first.second), e.second.count);
        sep = "; ";
    }
    printf("\nunit threads over the measured span (busy = used the processor):");
    sep = " ";
    for (const auto& n : by_name) {
        printf("%s%s %d", sep, n.first.c_str(), n.second.first);
        if (n.second.second)
            printf(" (%d busy)", n.second.second);
        sep = ", ";
    }
    auto aac = by_name.find("aacenc");
    printf("\nunit busy aacenc: %d\n", aac == by_name.end() ? 0 : aac->second.second);
}

// The median and 99th percentile of one hop, in milliseconds.
void print_hop(const char* name, const std::vector<double>& v)
{
    const figures f = summarize(v);
    printf("  %-46s median %6.1f ms, p99 %6.1f ms, max %6.1f ms (%zu)\n", name, f.p50, f.p99, f.max, f.count);
}

int run_unit(double seconds)
{
    set_frame_tap([](frame_receiver r, int channel, const coded_frame& frame) {
        if (frame.kind == frame_parameter_sets)
            return;
        if (r == frame_receiver::muxer_video && channel == 0) {
            const int64_t now = clock_ns(CLOCK_MONOTONIC);
            std::lock_guard<std::mutex> lock(tap_mutex);
            captured_us.emplace_back(frame.pts, now);
        }
        // An encode hands each picture to one or more receivers: a picture is counted
        // once, by its time stamp.
        if (measuring && (r == frame_receiver::muxer_video || r == frame_receiver::muxer_mjpeg ||
                          r == frame_receiver::private_video || r == frame_receiver::web_mjpeg)) {
            std::lock_guard<std::mutex> lock(tap_mutex);
            stream_pictures& p = pictures_by_stream[{channel, int(frame.type)}];
            if (p.count == 0 || p.last_pts != frame.pts)
                ++p.count;
            p.last_pts = frame.pts;
        }
    });
    set_carrier_tap(watch_carriers);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    run_startup();
    std::thread([] { run_pipeline_loop(); }).detach();
    std::map<std::string, std::pair<std::string, long long>> ticks_at_start;
    const std::vector<pes_seen> seen = read_stream(80, "/0.ts", seconds + 2, [&] {
        ticks_at_start = thread_ticks();
        measuring = true;
    });
    measuring = false;
    if (!ticks_at_start.empty())
        print_what_ran(ticks_at_start);
    std::vector<int64_t> captured;
    std::unordered_map<int64_t, int64_t> written_ns;  // capture stamp (us) -> hand-over to the muxers
    std::unordered_map<int64_t, pes_seen> handed;     // PTS -> the carriers' hand-on
    {
        std::lock_guard<std::mutex> lock(tap_mutex);
        for (const auto& c : captured_us) {
            captured.push_back(c.first);
            written_ns[c.first] = c.second;
        }
        for (const pes_seen& h : handed_on.seen())
            handed[h.pts] = h;
    }
    // The muxer's PTS is the capture stamp less its first picture's, plus a constant:
    // find the constant that pairs the most PES with a picture.
    std::unordered_map<int64_t, int64_t> by_tick;  // capture stamp in 90 kHz ticks -> microseconds
    for (int64_t us : captured)
        by_tick[(us * 9 + 50) / 100] = us;
    int64_t best_offset = 0;
    size_t best = 0;
    const size_t trial = std::min<size_t>(seen.size(), 60);
    for (size_t k = 0; k < std::min<size_t>(seen.size(), 5); ++k) {
        for (int64_t us : captured) {
            const int64_t offset = seen[k].pts - (us * 9 + 50) / 100;
            size_t hits = 0;
            for (size_t j = 0; j < trial; ++j)
                for (int64_t d = -2; d <= 2; ++d)
                    if (by_tick.count(seen[j].pts - offset + d)) {
                        ++hits;
                        break;
                    }
            if (hits > best) {
                best = hits;
                best_offset = offset;
            }
        }
    }
    const int64_t real_minus_mono = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
    std::vector<double> first, last;
    // The hops: capture -> the muxers (the encode), the muxers -> the carriers' hand-on
    // (muxing and the TS write buffer), hand-on -> the client's receive (delivery).
    std::vector<double> encode, mux_first, mux_last, deliver_first, deliver_last;
    int64_t start_us = -1;
    for (const pes_seen& s : seen) {
        for (int64_t d = -2; d <= 2; ++d) {
            auto it = by_tick.find(s.pts - best_offset + d);
            if (it == by_tick.end())
                continue;
            const int64_t capture_ns = it->second * 1000 + real_minus_mono;
            if (start_us < 0)
                start_us = it->second;
            if (it->second - start_us >= 2000000) {
                first.push_back(double(s.first_ns - capture_ns) / 1e6);
                last.push_back(double(s.last_ns - capture_ns) / 1e6);
                const int64_t written = written_ns[it->second];
                encode.push_back(double(written - it->second * 1000) / 1e6);
                auto h = handed.find(s.pts);
                if (h != handed.end()) {
                    mux_first.push_back(double(h->second.first_ns - written) / 1e6);
                    mux_last.push_back(double(h->second.last_ns - written) / 1e6);
                    deliver_first.push_back(double(s.first_ns - real_minus_mono - h->second.first_ns) / 1e6);
                    deliver_last.push_back(double(s.last_ns - real_minus_mono - h->second.last_ns) / 1e6);
                }
            }
            break;
        }
    }
    printf("unit /0.ts: %zu PES read, %zu pictures captured, %zu paired\n", seen.size(), captured.size(),
           first.size());
    printf("unit stamps: capture stamps in microseconds, each the picture's slot on the capture clock (the picture "
           "is made at or after it); TS time stamps at 90 kHz (%.4f ms), paired within +-2 ticks; receive stamps "
           "in nanoseconds (the kernel's)\n",
           1000.0 / 90000);
    print_stamp_steps("unit capture stamps", captured);
    if (!print_figures("unit (HTTP-TS /0.ts)", first, last)) {
        fflush(stdout);
        _exit(1);  // the unit's threads run on; the sandbox ends them
    }
    const figures e = summarize(encode), f = summarize(first);
    printf("unit encode (capture -> muxer video write): median %.1f ms, p99 %.1f ms; "
           "capture -> first byte p99 %.1f ms = encode p99 + %.1f ms\n",
           e.p50, e.p99, f.p99, f.p99 - e.p99);
    printf("unit hops:\n");
    print_hop("capture -> muxer video write (encode)", encode);
    print_hop("muxer write -> first packet handed on", mux_first);
    print_hop("muxer write -> last packet handed on", mux_last);
    print_hop("handed on -> client, first byte", deliver_first);
    print_hop("handed on -> client, last byte", deliver_last);
    fflush(stdout);
    _exit(0);  // the unit's threads run on; the sandbox ends them
}

// Why pictures' stamps lie after their receive, from the stamps themselves: each PES's
// PTS step from the one before (90 kHz ticks, in the order the client read them) and,
// for the refused pictures, how far their stamp lay after their receive (ms).
// Reordering shows as steps back; stamps put on a frame-rate grid (each moved to a slot
// of its own) show as repeated or whole-period steps with stamps up to a period or so
// ahead; a clock that runs apart from the receiver's shows as every stamp ahead by
// about the same amount.
void explain_refused(const std::vector<pes_seen>& seen, const std::vector<double>& ahead_ms)
{
    if (ahead_ms.empty() || seen.size() < 3)
        return;
    std::vector<int64_t> steps;
    for (size_t i = 1; i < seen.size(); ++i)
        steps.push_back(((seen[i].pts - seen[i - 1].pts) % pts_wrap + pts_wrap + pts_wrap / 2) % pts_wrap - pts_wrap / 2);
    std::vector<int64_t> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    const int64_t period = sorted[sorted.size() / 2];
    size_t back = 0, repeated = 0, whole = 0, other = 0;
    for (int64_t d : steps) {
        if (d < 0)
            ++back;
        else if (d == 0)
            ++repeated;
        else if (period > 0 && d % period <= 1)
            ++whole;
        else
            ++other;
    }
    const figures a = summarize(ahead_ms);
    printf("refused pictures: stamped after their receive by median %.1f ms, at most %.1f ms (%zu); time stamp "
           "steps: median %.3f ms, %zu back, %zu repeated, %zu whole periods, %zu other\n",
           a.p50, a.max, a.count, double(period) / 90, back, repeated, whole, other);
    if (back)
        printf("why: reordering: %zu pictures came with a stamp before the one sent ahead of them\n", back);
    else if (period > 0 && (repeated || other == 0) && a.max <= 4.0 * double(period) / 90)
        printf("why: the stamps lie on a frame-rate grid (%.3f ms): a picture taken late in its slot, or moved to "
               "a later slot when several were taken in one, is stamped after it was captured\n",
               double(period) / 90);
    else if (a.count * 2 > steps.size())
        printf("why: clock: most stamps lie after their receive, the sender's clock is ahead of the receiver's\n");
    else
        printf("why: not found from the stamps\n");
}

int run_ffmpeg_client(int port, double seconds)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<pes_seen> seen = read_stream(port, "/live.ts", seconds + 2);
    std::vector<double> first, last, ahead_ms;
    int64_t start_ns = -1;
    size_t refused = 0;
    std::vector<int64_t> capture_us;
    for (const pes_seen& s : seen) {
        // The PTS is the capture's wall-clock time in 90 kHz ticks, modulo 2^33: the
        // capture lies shortly before the receive. A PTS that lies after the receive
        // is refused (the two clocks disagree), not unwrapped a whole cycle back.
        const int64_t now_ticks = s.first_ns / 1000 * 9 / 100;
        const int64_t behind = ((now_ticks - s.pts) % pts_wrap + pts_wrap) % pts_wrap;
        if (behind > pts_wrap / 2) {
            // Counted like the pictures it is weighed against: those after the first
            // two seconds (by its receive, as it has no capture time).
            if (!seen.empty() && s.first_ns - seen.front().first_ns >= 2000000000) {
                ++refused;
                ahead_ms.push_back(double(pts_wrap - behind) / 90);
            }
            continue;
        }
        const int64_t ticks = now_ticks - behind;
        // In two steps: ticks since 1970 times 100000 overflows 64 bits.
        const int64_t capture_ns = ticks / 9 * 100000 + ticks % 9 * 100000 / 9;
        if (start_ns < 0)
            start_ns = capture_ns;
        if (capture_ns - start_ns < 2000000000)
            continue;
        capture_us.push_back(capture_ns / 1000);
        first.push_back(double(s.first_ns - capture_ns) / 1e6);
        last.push_back(double(s.last_ns - capture_ns) / 1e6);
    }
    printf("ffmpeg /live.ts: %zu PES read, %zu paired\n", seen.size(), first.size());
    if (!seen.empty() && getenv("CAPTURE_LATENCY_DEBUG"))
        printf("first PES pts %lld received %lld ns\n", (long long)seen[0].pts, (long long)seen[0].first_ns);
    printf("stamps: ffmpeg's time stamps are the wall clock when its filter took the picture, at 90 kHz "
           "(%.4f ms); receive stamps in nanoseconds (the kernel's)\n",
           1000.0 / 90000);
    print_stamp_steps("ffmpeg's picture stamps", capture_us);
    explain_refused(seen, ahead_ms);
    return print_figures("ffmpeg (HTTP-TS)    ", first, last, refused) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* usage = "capture_latency_bench unit SECONDS | ffmpeg PORT SECONDS";
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "unit" && argc == 3)
        return run_unit(bench_args::seconds(argc, argv, 2, "SECONDS", 0, 3600, usage));
    if (mode == "ffmpeg" && argc == 4)
        return run_ffmpeg_client(int(bench_args::whole(argc, argv, 2, "PORT", 0, 1, 65535, usage)),
                                 bench_args::seconds(argc, argv, 3, "SECONDS", 0, 3600, usage));
    fprintf(stderr, "usage: %s\n", usage);
    return 2;
}
