// Live streams fed through the web_push_* entry points and checked by real peers:
// ffprobe and ffmpeg read the TS, FLV, HLS and MJPEG streams, the JPEG snapshot is
// a picture of the pushed size, private packets parse over HTTP and UDP, fifty
// clients share one stream and a slow client is dropped without stalling others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "core/shared_buffer.h"
#include "core/system_utils.h"
#include "outputs/stream_state.h"
#include "tests/web/web_test_support.h"
#include "web/private_packet.h"
#include "web/private_stream.h"
#include "web/web_server.h"

namespace {

// Set by make_media before the first test runs and removed with its contents after the last.
std::string g_media_dir;

std::string media(const std::string& name) { return g_media_dir + "/" + name; }

void make_media()
{
    char pattern[] = "/tmp/web_live_test.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_media_dir = pattern;
    // 25 frames a second with a key frame interval of 25 give a key frame each second, which lets
    // the segment muxer cut at one second. The 12-second run thus yields enough pieces for the HLS
    // test, which needs at least 10.
    const std::vector<std::string> av = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi",
                                         "-i", "sine=frequency=440:sample_rate=48000", "-c:v", "libx264",
                                         "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    // with_audio false leaves out the whole generated input, picture and sound, so the tail must
    // bring its own.
    auto ffmpeg = [&](std::vector<std::string> tail, bool with_audio = true) {
        std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error"};
        if (with_audio)
            argv.insert(argv.end(), av.begin(), av.end());
        argv.insert(argv.end(), tail.begin(), tail.end());
        std::string err;
        ASSERT_EQ(run_program(argv, nullptr, &err), 0) << err;
    };
    ffmpeg({"-t", "20", "-f", "mpegts", media("a.ts")});
    ffmpeg({"-t", "20", "-f", "flv", media("a.flv")});
    ffmpeg({"-t", "12", "-f", "segment", "-segment_time", "1", "-segment_format", "mpegts", media("seg%d.ts")});
    // image2 numbers its output from 1, so the files are pic1.jpg to pic8.jpg, while the segments
    // above start at seg0.ts.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "8", "-f", "image2",
            media("pic%d.jpg")},
           false);
}

// Calls step(i) every period until stopped, from its own thread.
class feeder {
public:
    // The first step runs at once, without waiting for a period. Whatever the step captures by
    // reference must outlive the feeder, so the tests declare that data before it.
    feeder(std::chrono::microseconds period, std::function<void(size_t)> step)
        : thread_([this, period, step] {
              for (size_t i = 0; !stop_; ++i) {
                  step(i);
                  std::this_thread::sleep_for(period);
              }
          })
    {
    }
    // Joining waits for a running step and the sleep after it, up to a full period: as long as a
    // second in the HLS test. No step runs once the destructor has returned.
    ~feeder()
    {
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before thread_ because members are initialised in this order: the thread reads the
    // flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// FLV units as the FLV splitter delivers them: the header block (file header and
// the tags before the first media tag) and every later tag with its flag.
struct flv_units {
    std::string header;
    std::vector<std::pair<std::string, int>> tags;
};

// Walks the file tag by tag. Tags before the first real frame only move pos forward; the first
// frame then fixes the header as everything in front of it. A tag cut off at the end of the file
// is dropped, and a file without frames gives an empty header.
flv_units split_flv(const std::string& file)
{
    flv_units out;
    // The file header takes 9 bytes and the first previous-tag-size field 4.
    size_t pos = 13;
    bool media_seen = false;
    while (pos + 11 <= file.size()) {
        const uint8_t* t = bytes_of(file) + pos;
        size_t size = size_t(t[1]) << 16 | size_t(t[2]) << 8 | t[3];
        // A tag is 11 header bytes, its body and a 4-byte size trailer. A body of 100 bytes
        // therefore moves pos by 115.
        size_t total = 11 + size + 4;
        if (pos + total > file.size())
            break;
        std::string tag = file.substr(pos, total);
        bool video = t[0] == 9, audio = t[0] == 8;
        // The second body byte is the packet type of H.264 and AAC tags, and 0 marks a sequence
        // header. The size check makes sure that this byte belongs to the body.
        bool sequence_header = (video || audio) && size > 1 && t[12] == 0;
        // Holds for script data and sequence headers until the first real frame. After that such
        // tags are delivered like the others.
        if (!media_seen && !((video || audio) && !sequence_header)) {
            pos += total;
            continue;
        }
        if (!media_seen) {
            media_seen = true;
            out.header = file.substr(0, pos);
        }
        // The frame type is the upper half of the first body byte: 0x17 gives 1, a key frame, and
        // 0x27 gives 2, an inter frame. The resulting flags are 1 for key video, 0 for other video
        // and 2 for the rest.
        int flag = video ? ((t[11] >> 4) == 1 ? 1 : 0) : 2;
        out.tags.emplace_back(tag, flag);
        pos += total;
    }
    return out;
}

class live_streams : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        web_test_server::start();
        enable_every_live_output();
        make_media();
    }
    static void TearDownTestSuite() { run_program({"rm", "-rf", g_media_dir}); }
};

// ffprobe finds the H.264 video and the AAC audio of the live stream.
void expect_video_and_audio(const std::string& path)
{
    std::string out, err;
    ASSERT_EQ(run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url(path)},
                          &out, &err),
              0)
        << err;
    EXPECT_NE(out.find("h264"), std::string::npos) << out;
    EXPECT_NE(out.find("aac"), std::string::npos) << out;
}

// Reads a live response's header and returns the socket, or -1.
int open_live(const std::string& path, std::string& header)
{
    int fd = connect_loopback(web_test_server::port);
    if (fd < 0)
        return -1;
    send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    header.clear();
    while (header.find("\r\n\r\n") == std::string::npos) {
        // Reading one byte at a time stops exactly after the blank line, so the first stream bytes
        // stay in the socket for the caller. An empty read ends the loop with a partial header,
        // which the callers' comparisons then show.
        std::string b = read_some(fd, 1, 3000);
        if (b.empty())
            break;
        header += b;
    }
    return fd;
}

TEST_F(live_streams, ts_decodes_with_ffprobe_and_the_header_comes_first)
{
    const std::string ts = file_bytes(media("a.ts"));
    // Seven TS packets, 1316 bytes.
    const size_t chunk = 188 * 7;
    ASSERT_GT(ts.size(), chunk * 10);
    feeder feed(std::chrono::microseconds(500), [&](size_t i) {
        // The modulus is the file size rounded down to whole chunks, so the offset stays on a
        // packet boundary and off + chunk never passes the end. With 4000 bytes it is 3948, and i
        // = 3 wraps to 0.
        size_t off = (i * chunk) % (ts.size() - ts.size() % chunk);
        web_push_ts(0, bytes_of(ts) + off, int(chunk));
    });
    std::string header;
    int fd = open_live("/0.ts", header);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
                      "Access-Control-Allow-Origin: *\r\nServer: Nodu\r\n\r\n");
    std::string data = read_some(fd, chunk, 3000);
    ASSERT_EQ(data.size(), chunk);
    // The joining client starts on a packet boundary: 0x47 is the TS sync byte.
    EXPECT_EQ(data[0], 0x47);
    close(fd);

    expect_video_and_audio("/0.ts");
}

TEST_F(live_streams, flv_late_joiner_gets_header_block_then_key_frame)
{
    flv_units flv = split_flv(file_bytes(media("a.flv")));
    ASSERT_FALSE(flv.header.empty());
    ASSERT_GT(flv.tags.size(), 100u);
    // The header block goes in with flag 3 before any tag, since a viewer who joins later must
    // still receive it first.
    web_push_flv(1, bytes_of(flv.header), int(flv.header.size()), 3);
    feeder feed(std::chrono::microseconds(2000), [&](size_t i) {
        const auto& t = flv.tags[i % flv.tags.size()];
        web_push_flv(1, bytes_of(t.first), int(t.first.size()), t.second);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // join mid-stream
    std::string header;
    int fd = open_live("/1.flv", header);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\nServer: Nodu\r\nConnection: close\r\n"
                      "Pragma: no-cache\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
                      "Access-Control-Allow-Origin: *\r\n\r\n");
    // The 12 extra bytes are the next tag's 11-byte header and the first body byte, which holds
    // the frame type.
    std::string data = read_some(fd, flv.header.size() + 12, 5000);
    ASSERT_EQ(data.size(), flv.header.size() + 12);
    const uint8_t* first = bytes_of(data) + flv.header.size();
    EXPECT_EQ(first[0], 9);         // a video tag
    EXPECT_EQ(first[11] >> 4, 1);   // a key frame
    // The header block as it was cached, but each of its tags stamped with the time of
    // the key frame after it (a player takes the first tag's time as the start).
    auto time_of = [](const uint8_t* tag) { return uint32_t(tag[7]) << 24 | tag[4] << 16 | tag[5] << 8 | tag[6]; };
    EXPECT_EQ(data.compare(0, 13, flv.header, 0, 13), 0) << "the file header";
    size_t tags = 0;
    for (size_t at = 13; at + 11 <= flv.header.size(); ++tags) {
        const uint8_t* tag = bytes_of(data) + at;
        // The 15 bytes besides the body are the tag header, 11, and the trailing size, 4.
        const size_t size = (size_t(tag[1]) << 16 | size_t(tag[2]) << 8 | tag[3]) + 15;
        EXPECT_EQ(time_of(tag), time_of(first)) << "tag " << tags;
        // Together with the next comparison this covers type, size, stream id, body and trailer,
        // and leaves out just the four time bytes 4 to 7.
        EXPECT_EQ(data.compare(at, 4, flv.header, at, 4), 0) << "tag " << tags;
        EXPECT_EQ(data.compare(at + 8, size - 8, flv.header, at + 8, size - 8), 0) << "tag " << tags;
        at += size;
    }
    EXPECT_EQ(tags, 3u) << "metadata and both sequence headers";
    close(fd);

    expect_video_and_audio("/1.flv");
}

TEST_F(live_streams, hls_plays_across_playlist_reloads)
{
    // Must be set before the first push to stream 7. The three segments pushed ahead of the player
    // match the buffer number of 3.
    g_system_config.hls_splitter_time = 1;
    g_system_config.hls_buffer_number = 3;
    std::vector<orla::shared_buffer> segments;
    for (int i = 0;; ++i) {
        // Segments are numbered from 0 without gaps, so the first file that reads as empty marks
        // the end.
        std::string bytes = file_bytes(media("seg" + std::to_string(i) + ".ts"));
        if (bytes.empty())
            break;
        orla::shared_buffer s;
        ASSERT_TRUE(s.buf->assign(bytes.data(), uint32_t(bytes.size())));
        s.aux[0] = 1000;
        s.pts = 500 + i; // sequence numbers go on from earlier segments of the stream
        segments.push_back(s);
    }
    ASSERT_GE(segments.size(), 10u);
    EXPECT_EQ(curl_status("/7.m3u8"), 404); // no segment yet: the file server answers
    for (int i = 0; i < 3; ++i)
        web_push_hls_segment(7, segments[i]);
    std::atomic<size_t> next{3};
    feeder feed(std::chrono::milliseconds(1000), [&](size_t i) {
        // The feeder's first call comes at once and is skipped, so the fourth segment follows the
        // first three by a second. When the segments run out the calls do nothing.
        if (i > 0 && next < segments.size())
            web_push_hls_segment(7, segments[next++]);
    });
    std::string out, err;
    // Five seconds of one-second segments are more than the three available at the start, so
    // ffmpeg has to reload the playlist to finish. Its default log names the URLs it opens, which
    // the checks below read from err.
    int rc = run_program({"ffmpeg", "-nostdin", "-i", url("/7.m3u8"), "-c", "copy", "-t", "5", "-f", "null", "-"},
                         &out, &err);
    ASSERT_EQ(rc, 0) << err;
    // Segments opened by the player: more than the first playlist listed.
    std::set<std::string> opened;
    // Cuts each name from "/7_" up to ".ts". The set counts a segment once even if the log
    // mentions it again.
    for (size_t pos = 0; (pos = err.find("/7_", pos)) != std::string::npos; ++pos)
        opened.insert(err.substr(pos, err.find(".ts", pos) - pos));
    EXPECT_GE(opened.size(), 5u) << err;
    // ffmpeg logs this word when segments have left the playlist before it could fetch them.
    EXPECT_EQ(err.find("skipping"), std::string::npos) << err;
}

TEST_F(live_streams, jpeg_snapshot_and_mjpeg_stream)
{
    // Nothing has been pushed to stream 3, and the snapshot route then answers 200 with an empty
    // body instead of an error.
    EXPECT_EQ(http_exchange(web_test_server::port, "GET /3.jpg HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: image/jpeg\r\nCache-Control: no-cache\r\n"
              "Access-Control-Allow-Origin: *\r\nServer: Nodu\r\n\r\n");
    std::vector<std::string> pictures;
    for (int i = 1; i <= 8; ++i)
        pictures.push_back(file_bytes(media("pic" + std::to_string(i) + ".jpg")));
    web_push_mjpeg(2, bytes_of(pictures[0]), int(pictures[0].size()));
    std::string snapshot = media("snap.jpg");
    ASSERT_EQ(run_program({"curl", "-s", "-o", snapshot, url("/2.jpg")}), 0);
    // The snapshot is the pushed JPEG byte for byte, not encoded again.
    EXPECT_EQ(file_bytes(snapshot), pictures[0]);
    std::string out, err;
    ASSERT_EQ(run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                           "csv=p=0", snapshot},
                          &out, &err),
              0)
        << err;
    EXPECT_EQ(out, "mjpeg,320,240\n");

    // Started after the snapshot checks, so that they see only the first picture.
    feeder feed(std::chrono::milliseconds(40), [&](size_t i) {
        const std::string& p = pictures[i % pictures.size()];
        web_push_mjpeg(2, bytes_of(p), int(p.size()));
    });
    // framemd5 writes one line per decoded frame, beginning with the stream index 0. Its heading
    // lines begin with '#', so the search for a newline and "0," counts frames only.
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-f", "mpjpeg", "-i", url("/2.mjpg"), "-frames:v", "5", "-f",
                           "framemd5", "-"},
                          &out, &err),
              0)
        << err;
    size_t frames = 0;
    for (size_t pos = 0; (pos = out.find("\n0,", pos)) != std::string::npos; ++pos)
        ++frames;
    EXPECT_EQ(frames, 5u) << out;
}

// Whether the server closed the connection within timeout_ms (what it sent before
// is read and dropped).
bool closed_by_server(int fd, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // The short poll brings the loop back to the deadline check even when the peer is silent.
        if (poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly close and a negative result a failed connection such as a reset; both
        // count as closed.
        if (n <= 0)
            return true;
    }
    return false;
}

// The pipeline's word on the encoders, as the test sets it.
std::atomic<bool> g_encoder_started{false}, g_encoder_failed{false};
// Group 2, stream 1 is stream 9 in the URLs, 2 * 4 + 1, so the probes answer false for other
// streams.
bool test_encoder_started(int group, int stream) { return g_encoder_started && group == 2 && stream == 1; }
bool test_encoder_failed(int group, int stream) { return g_encoder_failed && group == 2 && stream == 1; }

// A route whose output is switched off answers 404, one whose stream's encoder failed
// answers 503 with the reason; a stream that is being built keeps its viewer, who is
// ended once the output is switched off or the encoder fails.
TEST_F(live_streams, routes_of_stopped_streams_refuse_and_end_their_viewers)
{
    set_encoder_state_probes(encoder_state_probes{test_encoder_started, test_encoder_failed});
    stream_config& st = g_group_config[2].stream[1]; // stream 9
    const std::string failed_reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 41\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n"
                                     "\r\n503 the stream's encoder failed to start\n";
    const std::string off_reply = "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 14\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n\r\n404 Not Found\n";
    // The rows also fix the precedence: with the encoder failed and the stream switched off the
    // answer is 404, not 503. A null setting means that the row changes no configuration.
    struct {
        const char* name;
        std::atomic<uint32_t>* setting; // given value for the case, and 1 - value after it
        uint32_t value;
        bool failed;
        const char* path;
        std::string reply; // empty: the viewer joins
    } cases[] = {
        {"being built", nullptr, 0, false, "/9.ts", ""},
        {"TS output off", &st.http_ts_enable, 0, false, "/9.ts", off_reply},
        {"FLV output off", &st.http_flv_enable, 0, false, "/9.flv", off_reply},
        {"HLS output off", &st.http_hls_enable, 0, false, "/9.m3u8", off_reply},
        {"snapshot off", &st.http_jpg_enable, 0, false, "/9.jpg", off_reply},
        {"stream off", &st.venc_enable, 0, false, "/9.mjpg", off_reply},
        {"stream without outputs", &st.no_use, 1, false, "/9.pte", off_reply},
        {"encoder failed", nullptr, 0, true, "/9.ts", failed_reply},
        {"encoder failed, FLV", nullptr, 0, true, "/9.flv", failed_reply},
        {"encoder failed, playlist", nullptr, 0, true, "/9.m3u8", failed_reply},
        {"encoder failed but the stream is off", &st.venc_enable, 0, true, "/9.ts", off_reply},
    };
    for (const auto& c : cases) {
        if (c.setting)
            c.setting->store(c.value);
        // The setting and the probe result are both in place before the request, since the reply
        // depends on them.
        g_encoder_failed = c.failed;
        std::string header;
        int fd = open_live(c.path, header);
        ASSERT_GE(fd, 0) << c.name;
        if (c.reply.empty()) {
            EXPECT_EQ(header.compare(0, 15, "HTTP/1.1 200 OK"), 0) << c.name << "\n" << header;
            // Neither started nor failed is the state of an encoder still being built, and this
            // call must leave such a viewer connected.
            web_end_refused_viewers();
            EXPECT_FALSE(closed_by_server(fd, 300)) << c.name << ": a stream being built keeps its viewer";
        } else {
            // open_live stopped after the blank line, so what remains is the body: 14 bytes for
            // the 404 and 41 for the 503.
            EXPECT_EQ(header + read_some(fd, c.reply.size() - header.size(), 3000), c.reply) << c.name;
        }
        close(fd);
        if (c.setting)
            c.setting->store(1 - c.value);
    }
    g_encoder_failed = false;

    // Viewers that joined while the stream was being built end when their output is
    // switched off or the encoder fails; the others stay.
    std::string header;
    // The header string is reused because open_live clears it. Stream 8 is stream 0 of the same
    // group 2, so it shows that viewers are ended by stream and not by group.
    int ts = open_live("/9.ts", header), flv = open_live("/9.flv", header), mjpeg = open_live("/9.mjpg", header),
        other = open_live("/8.ts", header);
    ASSERT_TRUE(ts >= 0 && flv >= 0 && mjpeg >= 0 && other >= 0);
    // Only FLV goes off here, so the TS viewer shows that one output's setting leaves the others
    // alone. Changing the setting is followed by web_end_refused_viewers, which ends the viewers
    // already connected.
    st.http_flv_enable = 0;
    web_end_refused_viewers();
    EXPECT_TRUE(closed_by_server(flv, 3000)) << "FLV switched off";
    EXPECT_FALSE(closed_by_server(ts, 300)) << "TS still on";
    // Switched on again so that the next step depends on the encoder alone and later tests find
    // the output enabled.
    st.http_flv_enable = 1;
    // Started and failed together: a failure reported after the start ends the viewers as well.
    g_encoder_started = true;
    g_encoder_failed = true;
    web_end_refused_viewers();
    EXPECT_TRUE(closed_by_server(ts, 3000)) << "the encoder failed";
    EXPECT_TRUE(closed_by_server(mjpeg, 3000)) << "the encoder failed";
    EXPECT_FALSE(closed_by_server(other, 300)) << "another stream";
    for (int fd : {ts, flv, mjpeg, other})
        close(fd);
    g_encoder_failed = false;
    g_encoder_started = false;
    // Replaces the test probes with an empty set, so that later tests are not answered by these
    // functions.
    set_encoder_state_probes(encoder_state_probes{});
}

// The top byte is converted to unsigned before the shift, because shifting it as an int could
// reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The forward hook is a plain function without a context argument, so its socket and target live
// here. Both must be set before the hook is installed.
int g_udp_socket = -1;
sockaddr_in g_udp_target{};
void forward_to_loopback(int, const uint8_t* data, int length)
{
    sendto(g_udp_socket, data, size_t(length), 0, reinterpret_cast<sockaddr*>(&g_udp_target), sizeof(g_udp_target));
}

TEST_F(live_streams, private_packets_over_http_and_udp)
{
    g_system_config.audio_only = 0;
    g_system_config.rtp_multicast = 3;
    // At most 1400 payload bytes go into one datagram, so the 10000-byte frame needs 7 full ones
    // and one of 200.
    g_system_config.udp_private_package_size = 1400;
    g_group_config[1].pte_g711 = 0;
    // Stream 0 of group 1 is stream 4 in the URL and in the video pushes: 1 * 4 + 0. Audio is
    // pushed by group, which is why those calls pass 1.
    g_group_config[1].stream[0].multicast_enable = 1;

    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one. getsockname then stores the actual
    // address as the target for forward_to_loopback.
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(g_udp_target);
    getsockname(rx, reinterpret_cast<sockaddr*>(&g_udp_target), &len);
    g_udp_socket = socket(AF_INET, SOCK_DGRAM, 0);
    set_private_udp_forward(forward_to_loopback);

    std::string header;
    // The viewer joins before anything is pushed, so the first bytes it receives after the header
    // are the first packet sent.
    int fd = open_live("/4.pte", header);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: \r\n"
                      "Access-Control-Allow-Origin: *\r\n\r\n");

    // The pattern repeats after 256 bytes, and 1400 is not a multiple of that, so the datagram
    // payloads begin at different phases. Joined in the wrong order they would not equal the
    // frame.
    std::string frame(10000, '\0');
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = char(i * 13);
    std::string audio(300, 'a');
    private_push_video(4, coded_frame{frame_parameter_sets, payload_h264, bytes_of(frame), int(frame.size()), 1}); // parameter sets alone: nothing
    private_push_audio(1, bytes_of(audio), int(audio.size()), 2000, 110, 8000); // G.711 while pte_g711 is 0: nothing
    private_push_video(4, coded_frame{frame_key, payload_h264, bytes_of(frame), int(frame.size()), 1234567});
    private_push_audio(1, bytes_of(audio), int(audio.size()), 2000, 111, 0);

    // Each packet has a 16-byte header: 16 + 10000 for the frame and 16 + 300 for the audio.
    std::string got = read_some(fd, 10016 + 316, 3000);
    ASSERT_EQ(got.size(), 10016u + 316u);
    const uint8_t* p = bytes_of(got);
    EXPECT_EQ(le32(p), 10016u);
    // Byte 5 is the packet type, 100 for this H.264 frame and 111 for the audio below. Byte 7 is 1
    // for the key frame and 0 for that audio.
    EXPECT_EQ(std::vector<int>(p + 4, p + 8), (std::vector<int>{1, 100, 4, 1}));
    private_header h;
    ASSERT_TRUE(private_header_read(p, 16, h));
    EXPECT_EQ(h.pts, 1234567);
    EXPECT_EQ(got.substr(16, 10000), frame);
    p += 10016;
    EXPECT_EQ(le32(p), 316u);
    EXPECT_EQ(std::vector<int>(p + 4, p + 8), (std::vector<int>{1, 111, 4, 0}));
    EXPECT_EQ(got.substr(10016 + 16), audio);
    // Nothing follows the two packets. As they were also the first bytes read, the parameter sets
    // and the G.711 push sent nothing.
    EXPECT_EQ(read_some(fd, 1, 200), "");
    close(fd);

    // The key frame in 8 datagrams of the multicast copy, then the audio packet in one.
    std::string joined;
    for (uint32_t i = 1; i <= 9; ++i) {
        char d[2048];
        ssize_t n = recv(rx, d, sizeof(d), 0);
        // A datagram header has 24 bytes: the 16 of the HTTP packet, then the number of parts at
        // 16 and this part's number, counted from 1, at 20.
        ASSERT_GT(n, 24);
        const uint8_t* u = reinterpret_cast<const uint8_t*>(d);
        EXPECT_EQ(le32(u), uint32_t(n));
        if (i <= 8) {
            // A full part is 1400 + 24 = 1424 bytes and the last is 200 + 24 = 224.
            EXPECT_EQ(n, i < 8 ? 1424 : 224);
            EXPECT_EQ(std::vector<int>(u + 4, u + 8), (std::vector<int>{1, 100, 4, 1}));
            EXPECT_EQ(le32(u + 16), 8u);
            EXPECT_EQ(le32(u + 20), i);
            joined.append(d + 24, size_t(n) - 24);
        } else {
            EXPECT_EQ(u[5], 111);
            EXPECT_EQ(le32(u + 16), 1u);
        }
    }
    EXPECT_EQ(joined, frame);

    // With pte_g711 set only G.711 goes out, its rate in kHz in byte 7; with
    // audio_only set no video goes out.
    g_group_config[1].pte_g711 = 1;
    g_system_config.audio_only = 1;
    // This push and the next must send nothing. The single recv below proves it: a datagram from
    // either would arrive first and fail the checks on length or type.
    private_push_audio(1, bytes_of(audio), int(audio.size()), 3000, 111, 0);
    private_push_video(4, coded_frame{frame_key, payload_h264, bytes_of(frame), int(frame.size()), 1});
    private_push_audio(1, bytes_of(audio), int(audio.size()), 4000, 110, 8000);
    char d[2048];
    ssize_t n = recv(rx, d, sizeof(d), 0);
    // 300 bytes of audio and the 24-byte header.
    ASSERT_EQ(n, 324);
    const uint8_t* u = reinterpret_cast<const uint8_t*>(d);
    EXPECT_EQ(std::vector<int>(u + 4, u + 8), (std::vector<int>{1, 110, 4, 8}));
    // The time stamp starts at byte 8 with its lowest byte: 4000 = 15 * 256 + 160, so 160 is
    // expected.
    EXPECT_EQ(u[8], 4000 % 256);
    g_group_config[1].pte_g711 = 0;
    g_system_config.audio_only = 0;
    // The hook is removed before the sockets close, so that a later push does not send on a closed
    // descriptor.
    set_private_udp_forward(nullptr);
    close(rx);
    close(g_udp_socket);
}

// A stream's start as the TS writer sends it: the PAT in front of a key picture's
// first packet (a video PES start with random_access_indicator). A new TS reader
// starts there.
std::string ts_stream_start()
{
    std::string pat(188, '\xFF'), key(188, '\xFF');
    // Unit start on PID 0 with payload only, then a pointer field of 0 and table id 0, which is
    // the PAT's.
    const char pat_head[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00};
    // Unit start on PID 0x100 with a one-byte adaptation field. Its flags, 0x40, are
    // random_access_indicator, and the payload opens with 00 00 01 E0, a video PES start.
    const char key_head[] = {0x47, 0x41, 0x00, 0x30, 0x01, 0x40, 0x00, 0x00, 0x01, char(0xE0)};
    // The length is passed explicitly because the array contains zero bytes and has no terminator.
    pat.replace(0, sizeof pat_head, pat_head, sizeof pat_head);
    key.replace(0, sizeof key_head, key_head, sizeof key_head);
    return pat + key;
}

// Byte i of a chunk is index * 31 + i modulo 256. Neighbouring chunks start 31 apart, so a lost,
// repeated or swapped neighbour changes the joined stream.
std::string pattern_chunk(size_t index, size_t size)
{
    std::string c(size, '\0');
    for (size_t i = 0; i < size; ++i)
        c[i] = char((index * 31 + i) & 0xff);
    return c;
}

TEST_F(live_streams, fifty_clients_share_one_stream)
{
    const int clients = 50;
    std::vector<int> fds;
    // All the clients are connected before the first push, so each must receive the whole stream
    // from its first byte.
    for (int i = 0; i < clients; ++i) {
        std::string header;
        int fd = open_live("/5.ts", header);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(header.substr(0, 15), "HTTP/1.1 200 OK");
        fds.push_back(fd);
    }
    const size_t chunks = 100, size = 1316;
    std::string expected = ts_stream_start();
    // The pattern chunks contain no deliberate TS start, so this push has to come first to give
    // the waiting readers their starting point.
    web_push_ts(5, bytes_of(expected), int(expected.size()));
    for (size_t i = 0; i < chunks; ++i) {
        std::string c = pattern_chunk(i, size);
        expected += c;
        web_push_ts(5, bytes_of(c), int(c.size()));
    }
    for (int fd : fds) {
        // The clients are read one after another. Until its turn a client's 376 + 100 * 1316 =
        // 131976 bytes wait in the socket buffers or the server's queue, which must hold them
        // without dropping the client.
        EXPECT_EQ(read_some(fd, expected.size(), 5000), expected);
        close(fd);
    }
}

TEST_F(live_streams, slow_client_is_dropped_without_stalling_others)
{
    // The stream comes at 2 MB/s: a connection's queue bound (1000 packets, 4 MiB)
    // leaves the fast clients two seconds of room on a busy machine, while the slow
    // client's kernel buffers and queue overflow.
    g_system_config.net_packet_drop_threshold = 1000;
    int slow = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    // The buffer is set before connecting because TCP settles its window scaling during the
    // handshake.
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(web_test_server::port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    send_all(slow, "GET /6.ts HTTP/1.1\r\nHost: x\r\n\r\n");
    // Only the status line is read. From here on this client takes nothing, so its data piles up.
    ASSERT_EQ(read_some(slow, 15, 3000), "HTTP/1.1 200 OK");

    std::string header;
    int fast[2];
    for (int& fd : fast) {
        fd = open_live("/6.ts", header);
        ASSERT_GE(fd, 0);
    }
    // 3200 chunks of 4096 bytes are 12.5 MiB, well beyond the 4 MiB queue bound.
    const size_t chunks = 3200, size = 4 * 1024;
    const std::string start = ts_stream_start();
    std::string expected = start;
    for (size_t i = 0; i < chunks; ++i)
        expected += pattern_chunk(i, size);
    // Other tests may already have raised the counter, so the check at the end uses the
    // difference.
    uint32_t dropped_before = g_system_config.net_packet_dropped;
    std::string got[2];
    std::thread readers[2];
    // The readers start before the first push and drain their sockets while the stream is sent. k
    // is captured by value because the loop changes it; expected is shared and must not change
    // until the threads are joined.
    for (int k = 0; k < 2; ++k)
        readers[k] = std::thread([&, k] { got[k] = read_some(fast[k], expected.size(), 30000); });
    web_push_ts(6, bytes_of(start), int(start.size()));
    for (size_t i = 0; i < chunks; ++i) {
        // Chunk i is taken from the prepared string, behind the stream start. The 2 ms pause after
        // it yields the rate of about 2 MB/s.
        web_push_ts(6, bytes_of(expected) + start.size() + i * size, int(size));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& r : readers)
        r.join();
    for (const auto& g : got) {
        EXPECT_EQ(g.size(), expected.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 12.5 MiB;
        // the size check before it tells whether data is missing.
        EXPECT_TRUE(g == expected);
    }
    EXPECT_GT(g_system_config.net_packet_dropped - dropped_before, 0u);
    close(slow);
    for (int fd : fast)
        close(fd);
    // Later tests share this global configuration, so the low threshold must not stay in force.
    g_system_config.net_packet_drop_threshold = 5000;
}

} // namespace
