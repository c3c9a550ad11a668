// Live-stream readers that do not keep up, with real sockets and real players: a
// reader that never reads holds no more than its connection's byte bound while
// another reader of the same stream gets every byte, for every kind of stream;
// and a reader that lost data goes on at the next key frame or whole picture, so
// that ffmpeg decodes what it received without a single error.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "core/tcp_service.h"
#include "outputs/flv_splitter.h"
#include "tests/web/web_test_support.h"
#include "web/private_packet.h"
#include "web/web_server.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIVE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LIVE_TEST_ASAN 1
#endif
#ifdef LIVE_TEST_ASAN
// From the sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using clock_type = std::chrono::steady_clock;

std::string g_dir;

std::string media(const std::string& name) { return g_dir + "/" + name; }

// Bytes the process has allocated and not freed (what the unit's queues hold);
// under AddressSanitizer without its quarantine of freed blocks.
size_t live_heap_bytes()
{
#ifdef LIVE_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | be24(p + 1); }

// One unit of a live feed as the pipeline hands it over, with its flag or kind.
struct unit {
    std::string bytes;
    int flag = 0;
};

// A stream of one kind: its route, its units (the first may be a header block or
// init segment, flag 3) and how they are pushed.
struct live_kind {
    const char* name;
    std::string path;
    std::vector<unit> units;
    std::function<void(const unit&)> push;
    bool decodes_with_ffmpeg;
    std::vector<std::string> ffmpeg_input; // input options before the file
};

std::vector<unit> flv_units(const std::string& file)
{
    std::vector<unit> out;
    size_t pos = 13;
    bool media_seen = false;
    while (pos + 15 <= file.size()) {
        const uint8_t* t = bytes_of(file) + pos;
        size_t total = 11 + be24(t + 1) + 4;
        if (pos + total > file.size())
            break;
        bool video = t[0] == 9, audio = t[0] == 8;
        bool sequence_header = (video || audio) && t[12] == 0;
        if (!media_seen && (video || audio) && !sequence_header) {
            media_seen = true;
            out.insert(out.begin(), unit{file.substr(0, pos), 3});
        }
        if (media_seen)
            out.push_back({file.substr(pos, total), video ? ((t[11] >> 4) == 1 ? 1 : 0) : 2});
        pos += total;
    }
    return out;
}

// ftyp and moov as the init segment (kind 3), then each moof with its mdat.
std::vector<unit> fmp4_units(const std::string& file)
{
    std::vector<unit> out;
    size_t pos = 0, init_end = 0;
    while (pos + 8 <= file.size()) {
        size_t size = be32(bytes_of(file) + pos);
        std::string type = file.substr(pos + 4, 4);
        if (size < 8 || pos + size > file.size())
            break;
        if (type == "ftyp" || type == "moov")
            init_end = pos + size;
        if (type == "moov")
            out.push_back({file.substr(0, init_end), 3});
        if (type == "moof")
            out.push_back({file.substr(pos, size), 1});
        if (type == "mdat" && !out.empty() && out.back().flag == 1)
            out.back().bytes += file.substr(pos, size);
        pos += size;
    }
    return out;
}

std::vector<unit> ts_units(const std::string& file)
{
    std::vector<unit> out;
    const size_t chunk = 188 * 7;
    for (size_t pos = 0; pos + chunk <= file.size(); pos += chunk)
        out.push_back({file.substr(pos, chunk), 0});
    return out;
}

std::vector<unit> private_units()
{
    std::vector<unit> out;
    for (int i = 0; i < 600; ++i) {
        const bool key = i % 10 == 0;
        std::string payload(key ? 60000 : 20000, char(i));
        private_header h;
        h.total_length = uint32_t(payload.size() + private_header_size);
        h.type = private_type_h264;
        h.stream = 8;
        h.kind = key ? 1 : 0;
        h.pts = 40000 * i;
        uint8_t head[16];
        private_header_write(head, h);
        out.push_back({std::string(reinterpret_cast<char*>(head), 16) + payload, 0});
    }
    return out;
}

std::vector<unit> mjpeg_units()
{
    std::vector<unit> out;
    for (int i = 0; i < 400; ++i)
        out.push_back({file_bytes(media("pic" + std::to_string(i % 20 + 1) + ".jpg")), 0});
    return out;
}

void ffmpeg(const std::vector<std::string>& tail)
{
    std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    std::string err;
    ASSERT_EQ(run_program(argv, nullptr, &err), 0) << err;
}

std::vector<live_kind>& kinds()
{
    static std::vector<live_kind> all;
    return all;
}

// One stream per kind, of enough bytes to fill a stalled reader's bound several
// times over: a noisy picture encoded at a high rate, a key frame every 10.
void make_media()
{
    char pattern[] = "/tmp/live_readers_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_dir = pattern;
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25,noise=alls=30:allf=t", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000", "-t", "8", "-c:v", "libx264", "-preset", "ultrafast", "-crf",
            "10", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", media("hi.mkv")});
    ffmpeg({"-i", media("hi.mkv"), "-c", "copy", "-f", "mpegts", media("hi.ts")});
    ffmpeg({"-i", media("hi.mkv"), "-c", "copy", "-f", "flv", media("hi.flv")});
    // Fragments of 0.1 s: three in four start inside a group of pictures.
    ffmpeg({"-i", media("hi.mkv"), "-c", "copy", "-movflags", "empty_moov+default_base_moof", "-frag_duration",
            "100000", "-f", "mp4", media("hi.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25,noise=alls=30:allf=t", "-frames:v", "20", "-q:v",
            "2", "-f", "image2", media("pic%d.jpg")});

    kinds() = {
        {"ts", "/0.ts", ts_units(file_bytes(media("hi.ts"))),
         [](const unit& u) { web_push_ts(0, bytes_of(u.bytes), int(u.bytes.size())); }, true, {"-f", "mpegts"}},
        {"flv", "/1.flv", flv_units(file_bytes(media("hi.flv"))),
         [](const unit& u) { web_push_flv(1, bytes_of(u.bytes), int(u.bytes.size()), u.flag); }, true, {"-f", "flv"}},
        {"fmp4", "/2.mp4", fmp4_units(file_bytes(media("hi.mp4"))),
         [](const unit& u) { web_push_fmp4(2, bytes_of(u.bytes), int(u.bytes.size()), fmp4_unit_kind(u.flag)); }, true,
         {"-f", "mp4"}},
        {"mjpeg", "/3.mjpg", mjpeg_units(),
         [](const unit& u) { web_push_mjpeg(3, bytes_of(u.bytes), int(u.bytes.size())); }, true, {"-f", "mpjpeg"}},
        {"private", "/8.pte", private_units(),
         [](const unit& u) { web_push_private(8, bytes_of(u.bytes), int(u.bytes.size())); }, false, {}},
    };
}

// A reader on its own thread: everything after the response head goes to a file,
// counted; paused, it does not read at all.
class reader {
public:
    reader(const std::string& path, const std::string& file, int receive_buffer = 0) : file_(file)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(web_test_server::port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        while (head_.find("\r\n\r\n") == std::string::npos) {
            std::string b = read_some(fd_, 1, 5000);
            if (b.empty())
                return;
            head_ += b;
        }
    }
    ~reader()
    {
        stop();
        if (fd_ >= 0)
            close(fd_);
    }
    const std::string& head() const { return head_; }
    // Starts reading (again) on its thread.
    void run()
    {
        paused_ = false;
        if (thread_.joinable())
            return;
        thread_ = std::thread([this] {
            FILE* out = fopen(file_.c_str(), "wb");
            char buf[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (paused_ || poll(&p, 1, 20) <= 0)
                {
                    if (paused_)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                ssize_t n = read(fd_, buf, sizeof buf);
                if (n <= 0)
                    break;
                if (out) {
                    fwrite(buf, 1, size_t(n), out);
                    fflush(out);
                }
                received_ += size_t(n);
            }
            if (out)
                fclose(out);
        });
    }
    void pause() { paused_ = true; }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    size_t received() const { return received_; }

private:
    int fd_ = -1;
    std::string file_, head_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, paused_{false};
    std::atomic<size_t> received_{0};
};

// Waits until done() holds or the deadline passes; the result of done().
bool wait_for(const std::function<bool()>& done, int seconds = 120)
{
    auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    while (!done() && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

// What ffmpeg says (at level error) while decoding the file; empty when clean.
std::string decode_errors(const live_kind& kind, const std::string& file, int* frames = nullptr)
{
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), kind.ffmpeg_input.begin(), kind.ffmpeg_input.end());
    argv.insert(argv.end(), {"-i", file, "-map", "0:v", "-f", "framemd5", "-"});
    std::string out, err;
    int rc = run_program(argv, &out, &err);
    if (frames) {
        *frames = 0;
        for (size_t pos = 0; (pos = out.find("\n0,", pos)) != std::string::npos; ++pos)
            ++*frames;
    }
    return rc == 0 ? err : "exit " + std::to_string(rc) + ": " + err;
}

// The bytes a reader in step with the stream from its first unit on receives:
// a header block or init segment joins the first unit a reader can start at.
std::string full_stream(const live_kind& kind)
{
    std::string out, header;
    bool started = false;
    for (const unit& u : kind.units) {
        if (u.flag == 3) {
            header = u.bytes;
            continue;
        }
        if (std::string(kind.name) == "mjpeg") {
            out += "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(u.bytes.size()) +
                   "\r\n\r\n" + u.bytes + "\r\n";
            continue;
        }
        if (!started && std::string(kind.name) == "flv" && u.flag != 1)
            continue; // an FLV reader starts at a key frame
        if (!started && std::string(kind.name) == "flv") {
            // The header block's tags carry the time of the key frame after them.
            flv_restamp_tags(reinterpret_cast<uint8_t*>(&header[13]), header.size() - 13,
                             flv_tag_time(bytes_of(u.bytes), u.bytes.size()));
        }
        if (!started)
            out += header;
        started = true;
        out += u.bytes;
    }
    return out;
}

// The received bytes end with the unit (an MJPEG part ends in CRLF after it).
bool ends_with_unit(const std::string& got, const std::string& last)
{
    for (const std::string& tail : {last, last + "\r\n"})
        if (got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

// Private packets one after the other, each whole; after a gap (a time stamp
// that is not the next) the first packet is a key frame. Empty when so.
std::string private_stream_faults(const std::string& got)
{
    size_t pos = 0, gaps = 0;
    int64_t previous = -1;
    while (pos < got.size()) {
        private_header h;
        if (!private_header_read(bytes_of(got) + pos, got.size() - pos, h) || h.total_length < 16 ||
            pos + h.total_length > got.size())
            return "a packet cut at byte " + std::to_string(pos);
        if (previous >= 0 && h.pts != previous + 40000) {
            ++gaps;
            if (h.kind != 1)
                return "resumed at a packet that is no key frame, byte " + std::to_string(pos);
        }
        previous = h.pts;
        pos += h.total_length;
    }
    return gaps > 0 ? "" : "no gap";
}

class live_readers : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        web_test_server::start();
        enable_every_live_output();
        make_media();
    }
    static void TearDownTestSuite() { run_program({"rm", "-rf", g_dir}); }
};

TEST_F(live_readers, a_stalled_reader_is_bounded_while_another_gets_every_byte)
{
    for (const live_kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string expected = full_stream(kind);
        ASSERT_GT(expected.size(), 2 * tcp_queue_byte_limit);
        // The stalled reader reads its response head, then never anything again.
        reader stalled(kind.path, media(std::string("stalled.") + kind.name), 4096);
        ASSERT_EQ(stalled.head().substr(0, 15), "HTTP/1.1 200 OK");
        reader good(kind.path, media(std::string("good.") + kind.name));
        ASSERT_EQ(good.head().substr(0, 15), "HTTP/1.1 200 OK");
        good.run();

        const uint32_t dropped_before = g_system_config.net_packet_dropped;
        const size_t baseline = live_heap_bytes();
        size_t peak = baseline, pushed = 0;
        for (size_t i = 0; i < kind.units.size(); ++i) {
            // The good reader is never more than a megabyte behind.
            ASSERT_TRUE(wait_for([&] { return pushed <= good.received() + (1u << 20); }))
                << pushed << " pushed, " << good.received() << " read";
            kind.push(kind.units[i]);
            pushed = std::min(expected.size(), pushed + kind.units[i].bytes.size());
            peak = std::max(peak, live_heap_bytes());
        }
        EXPECT_TRUE(wait_for([&] { return good.received() >= expected.size(); }))
            << good.received() << " of " << expected.size();
        good.stop();
        EXPECT_TRUE(file_bytes(media(std::string("good.") + kind.name)) == expected);
        EXPECT_GT(g_system_config.net_packet_dropped, dropped_before);
        // The stalled reader's queue stays within its bound (plus the packets
        // in flight to the good reader and the allocator's own noise), although
        // the stream carried several times as much.
        EXPECT_LT(peak - baseline, tcp_queue_byte_limit + (3u << 20)) << "of " << expected.size() << " bytes";
        if (kind.decodes_with_ffmpeg) {
            EXPECT_EQ(decode_errors(kind, media(std::string("good.") + kind.name)), "");
        }
    }
}

TEST_F(live_readers, a_reader_that_lost_data_goes_on_at_a_key_frame_and_decodes_cleanly)
{
    for (const live_kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string file = media(std::string("lagging.") + kind.name);
        reader lagging(kind.path, file, 16384);
        ASSERT_EQ(lagging.head().substr(0, 15), "HTTP/1.1 200 OK");
        lagging.run();
        lagging.pause();
        // Paused, the reader loses units once its queue is full; then it reads
        // again while the rest of the stream comes at its pace.
        const uint32_t dropped_before = g_system_config.net_packet_dropped;
        size_t i = 0;
        for (; i < kind.units.size() && g_system_config.net_packet_dropped == dropped_before; ++i) {
            kind.push(kind.units[i]);
        }
        ASSERT_GT(g_system_config.net_packet_dropped, dropped_before) << "no unit was lost";
        ASSERT_LT(i + 30, kind.units.size()) << "too little left to go on with";
        for (size_t lost_more = i + 10; i < lost_more; ++i)
            kind.push(kind.units[i]);
        lagging.run();
        for (; i < kind.units.size(); ++i) {
            kind.push(kind.units[i]);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // In step again at the end: the last unit arrives whole.
        const std::string& last = kind.units.back().bytes;
        EXPECT_TRUE(wait_for([&] { return ends_with_unit(file_bytes(file), last); }, 60));
        lagging.stop();
        EXPECT_LT(file_bytes(file).size(), full_stream(kind).size()) << "nothing was lost";
        if (kind.decodes_with_ffmpeg) {
            int frames = 0;
            EXPECT_EQ(decode_errors(kind, file, &frames), "");
            EXPECT_GT(frames, 40) << "frames decoded";
        } else {
            EXPECT_EQ(private_stream_faults(file_bytes(file)), "");
        }
    }
}

} // namespace
