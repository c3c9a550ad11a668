// The SRT output with real peers: the stream's listener serves two ffmpeg callers at
// once and forgets one that leaves; the caller pushes to an ffmpeg listener on the
// sandbox's LAN side, with its stream id, and reconnects; passphrases are enforced
// both ways; srt-live-transmit's statistics show the latency the peers agreed on.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/settings.h"
#include "outputs/muxer_manager.h"
#include "outputs/srt_muxer.h"
#include "push_test_support.h"
#include "tests/outputs/output_test_support.h"
#include "tests/support/unit_process.h"

namespace {

using unit_support::background_process;
using unit_support::lan_argv;

// Peers on the LAN side dial this address to reach the unit's listener.
constexpr const char* unit_address = "192.168.1.100";
// SRT takes passphrases of ten characters or more; this one has 16. The cases below that expect a
// matching key spell the same text out, so change them together.
constexpr const char* passphrase = "push-test-phrase";

TEST(srt_caller_url, parts)
{
    // The rows fix the return codes: 0 for a usable URL, -1 for an srt URL without a host or port,
    // -2 for another scheme or an empty string. They also fix that a user part and a path are
    // skipped, that the query order is free, and that the last of two equal keys wins, as
    // streamid=b does.
    struct {
        std::string url;
        int result;
        const char *host, *port, *streamid, *passphrase;
    } cases[] = {
        {"srt://10.0.0.5:9000?streamid=cam&passphrase=abcdefghij", 0, "10.0.0.5", "9000", "cam", "abcdefghij"},
        {"srt://user@10.0.0.5:9001/path", 0, "10.0.0.5", "9001", "", ""},
        {"srt://h:1?passphrase=one&streamid=a&streamid=b", 0, "h", "1", "b", "one"},
        {"srt://h:7/x?streamid=s", 0, "h", "7", "s", ""},
        {"srt://10.0.0.5", -1, "", "", "", ""},
        {"srt://:9000", -1, "", "", "", ""},
        {"srt://h:?x", -1, "h", "", "", ""},
        {"udp://10.0.0.5:9000", -2, "", "", "", ""},
        {"", -2, "", "", "", ""},
    };
    for (const auto& c : cases) {
        srt_caller_url u;
        EXPECT_EQ(parse_srt_caller_url(c.url, u), c.result) << c.url;
        // The parts are compared for accepted URLs only; after a failed parse the return code is
        // all that the test relies on.
        if (c.result == 0) {
            EXPECT_EQ(u.host, c.host) << c.url;
            EXPECT_EQ(u.port, c.port) << c.url;
            EXPECT_EQ(u.streamid, c.streamid) << c.url;
            EXPECT_EQ(u.passphrase, c.passphrase) << c.url;
        }
    }
}

// Fixture that resets the global settings and gives stream 0 a key and a latency of 300 ms, but
// turns on neither the listener nor the caller. A test enables what it needs, then starts the
// manager and the feeder, in that order, because the outputs read these settings when they start.
class srt_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        push_test_settings();
        stream0().http_ts_enable = 1;
        // Sets the key without srt_key_enable, so encryption from the stream's own key stays a
        // choice of each test.
        stream0().srt_key = passphrase;
        stream0().venc_srt_latency = 300;
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, when the test's own stops were skipped. The feeder goes
        // first because its thread pushes frames into the manager.
        feeder.stop();
        manager.stop_all();
    }
    stream_config& stream0() { return g_group_config[0].stream[0]; }


    // The same instance serves all tests in the process, so outputs left running would carry over
    // into the next test.
    muxer_manager& manager = muxer_manager::instance();
    stream0_feeder feeder;
};

std::vector<std::string> ffmpeg_caller(const std::string& url, const std::string& out)
{
    // Copies the streams without encoding them again, so a later probe of the file shows the
    // codecs that the unit sent.
    return lan_argv({"ffmpeg", "-y", "-v", "error", "-i", url, "-c", "copy", "-f", "mpegts", out});
}

size_t file_size(const std::string& path) { return unit_support::read_file(path).size(); }

// srt-live-transmit receiving from url and writing its JSON statistics (every ten
// packets) to stats; the stream itself goes to a UDP port nobody reads.
std::vector<std::string> srt_live_transmit_receiver(const std::string& url, const std::string& stats)
{
    return lan_argv({"srt-live-transmit", "-s:10", "-pf:json", "-statsout:" + stats, url, "udp://127.0.0.1:19000"});
}

// The receiver's TSBPD delays (the latency both sides agreed on) in its statistics.
std::vector<int> agreed_latencies(const std::string& stats)
{
    // Values are collected in file order, and their number tells a caller how far the statistics
    // have come: the latency tests wait for three before they compare.
    std::vector<int> found;
    const std::string text = unit_support::read_file(stats);
    const std::regex delay("\"msTsbPdDelay\":([0-9]+)");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), delay); m != std::sregex_iterator(); ++m)
        found.push_back(std::stoi((*m)[1]));
    return found;
}

// Both callers must be counted and b must have data before b is stopped, so that the drop to one
// client can only mean that the listener noticed b leaving. The recordings are probed at the end,
// when nothing writes to them any more.
TEST_F(srt_test, the_listener_serves_two_callers_and_forgets_one_that_leaves)
{
    stream0().srt_enable = 1;
    stream0().srt_port = 9100;
    stream0().srt_key_enable = 1;
    manager.start_all();
    feeder.start();
    const std::string dir = new_dir("srt_listener");
    const std::string url = std::string("srt://") + unit_address + ":9100?passphrase=" + passphrase;
    background_process a, b;
    ASSERT_TRUE(a.start(ffmpeg_caller(url, dir + "/a.ts")));
    ASSERT_TRUE(b.start(ffmpeg_caller(url, dir + "/b.ts")));
    EXPECT_TRUE(wait_for([&] { return manager.srt_listener(0).client_count() == 2; }, 30000));
    EXPECT_TRUE(wait_for([&] { return file_size(dir + "/b.ts") > 20000; }, 30000)) << b.output();
    b.stop();
    // The listener drops the caller that left at one of its next writes.
    EXPECT_TRUE(wait_for([&] { return manager.srt_listener(0).client_count() == 1; }, 30000));
    // Measured after b has gone, so 20000 more bytes prove that a is still being served and not
    // merely that it once was.
    const size_t a_before = file_size(dir + "/a.ts");
    EXPECT_TRUE(wait_for([&] { return file_size(dir + "/a.ts") > a_before + 20000; }, 30000)) << a.output();

    // A caller with the wrong passphrase is refused.
    auto wrong = unit_support::run_in_lan({"timeout", "20", "ffprobe", "-v", "error",
                                           std::string("srt://") + unit_address + ":9100?passphrase=wrong-phrase-1"});
    // Holds whether ffprobe gives up by itself or timeout ends it after 20 s, since both give a
    // nonzero status.
    EXPECT_NE(wrong.status, 0) << wrong.output;
    // The refused caller was not counted, and a kept its place.
    EXPECT_EQ(manager.srt_listener(0).client_count(), 1u);
    a.stop();
    feeder.stop();
    for (const char* name : {"/a.ts", "/b.ts"}) {
        std::string streams = probe_streams(dir + name);
        EXPECT_NE(streams.find("h264,"), std::string::npos) << name << ": " << streams;
        EXPECT_NE(streams.find("aac,"), std::string::npos) << name << ": " << streams;
    }
}

// SRT settles on the larger of the two sides' latencies: with 450 here and 50 from the peer, the
// result is 450. A result of 50 or 300 would mean that the stream's setting did not reach the
// socket.
TEST_F(srt_test, a_caller_of_the_listener_agrees_on_the_configured_latency)
{
    // The receiving peer asks for less: the listener's 450 ms holds.
    stream0().venc_srt_latency = 450;
    stream0().srt_enable = 1;
    stream0().srt_port = 9102;
    stream0().srt_key_enable = 1;
    manager.start_all();
    feeder.start();
    const std::string stats = new_dir("srt_listener_latency") + "/stats.json";
    background_process peer;
    // srt-live-transmit reads latency in milliseconds, unlike ffmpeg, whose SRT option is in
    // microseconds.
    ASSERT_TRUE(peer.start(srt_live_transmit_receiver(
        std::string("srt://") + unit_address + ":9102?latency=50&passphrase=" + passphrase, stats)));
    // Also guards the loop below, which would pass without comparing anything if no statistics had
    // arrived.
    EXPECT_TRUE(wait_for([&] { return agreed_latencies(stats).size() >= 3; }, 30000)) << peer.output();
    peer.stop();
    for (int latency : agreed_latencies(stats))
        EXPECT_EQ(latency, 450);
}

// Uses an srt_muxer directly, not the manager, to see the return codes themselves. "short" has
// five characters, below SRT's minimum of ten.
TEST_F(srt_test, a_passphrase_that_srt_refuses_opens_no_listener)
{
    stream0().srt_key = "short";
    stream0().srt_key_enable = 1;
    srt_muxer listener;
    testing::internal::CaptureStdout();
    EXPECT_EQ(listener.open(0, srt_muxer::listener, "", 9101), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("srt passphrase refused"), std::string::npos) << out;
    // The message reports the refusal without printing the key.
    EXPECT_EQ(out.find("short"), std::string::npos) << out;
    // A write after the failed open gives -2 and does not act as if a listener existed.
    EXPECT_EQ(listener.write(reinterpret_cast<const uint8_t*>("x"), 1), -2);
}

// Standard output is captured during the whole run, and gtest prints failures there as well. The
// results are therefore kept in variables and checked only after the capture has ended.
TEST_F(srt_test, the_caller_pushes_to_a_listener_and_comes_back_after_it_restarts)
{
    const std::string dir = new_dir("srt_caller");
    // ffmpeg counts this latency in microseconds, so 300000 is 300 ms.
    const std::string listen_url = "srt://0.0.0.0:9200?mode=listener&latency=300000&passphrase=" + std::string(passphrase);
    stream0().srt_publish_enable = 1;
    stream0().srt_publish_uri = std::string("srt://") + lan_address + ":9200?streamid=cam0&passphrase=" + passphrase;
    background_process server;
    // Verbose: the listener names the stream id of the caller it accepts.
    ASSERT_TRUE(server.start(lan_argv({"ffmpeg", "-y", "-v", "verbose", "-i", listen_url, "-c", "copy", "-f", "mpegts",
                                       dir + "/first.ts"})));
    // Starts after the ASSERT on the server, so an early return there cannot leave the capture
    // open.
    testing::internal::CaptureStdout();
    manager.start_all();
    feeder.start();
    const bool connected = wait_for([&] { return manager.srt_publish_status(0) == 0; }, 30000);
    const bool first_data = wait_for([&] { return file_size(dir + "/first.ts") > 20000; }, 30000);
    server.stop();
    // The caller learns of the loss while the feeder still sends; waiting for -1 here keeps the 0
    // read later from being the first connection's.
    const bool lost = wait_for([&] { return manager.srt_publish_status(0) == -1; }, 30000);
    // A listener again: the caller reconnects by itself.
    background_process again;
    // Writes to a file of its own, so data in second.ts can only have come over the new
    // connection.
    const bool restarted = again.start(lan_argv(
        {"ffmpeg", "-y", "-v", "error", "-i", listen_url, "-c", "copy", "-f", "mpegts", dir + "/second.ts"}));
    const bool second_data = wait_for([&] { return file_size(dir + "/second.ts") > 20000; }, 30000);
    // Read before the manager stops, while the push should still be connected.
    const int status_after = manager.srt_publish_status(0);
    feeder.stop();
    manager.stop_all();
    // Taken after stop_all, so what the shutdown prints is also searched for the passphrase and
    // the stream id.
    std::string out = testing::internal::GetCapturedStdout();
    again.stop();
    EXPECT_TRUE(connected);
    EXPECT_TRUE(first_data) << server.output();
    EXPECT_NE(server.output().find("accept streamid [cam0]"), std::string::npos) << server.output();
    EXPECT_TRUE(lost);
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(second_data) << again.output();
    EXPECT_EQ(status_after, 0);
    EXPECT_NE(out.find("srt push 192.168.1.1:9200 ok"), std::string::npos) << out;
    // Neither the passphrase nor the stream id reaches the log.
    EXPECT_EQ(out.find(passphrase), std::string::npos);
    EXPECT_EQ(out.find("cam0"), std::string::npos);
    for (const char* name : {"/first.ts", "/second.ts"}) {
        std::string streams = probe_streams(dir + name);
        EXPECT_NE(streams.find("h264,"), std::string::npos) << name << ": " << streams;
    }
}

TEST_F(srt_test, the_caller_takes_the_latency_of_the_listener_it_pushes_to)
{
    // The caller sets no latency of its own (the stream's setting is the listener's),
    // so the receiving listener's own latency is the one agreed, below or above it.
    stream0().venc_srt_latency = 450;
    stream0().srt_publish_enable = 1;
    stream0().srt_publish_uri = std::string("srt://") + lan_address + ":9202?passphrase=" + passphrase;
    const std::string dir = new_dir("srt_caller_latency");
    // The two peers lie on either side of the stream's 450 ms. If the caller sent that setting,
    // the larger value would win and the first case would agree on 450 instead of 50; the second
    // case shows that a higher peer value passes through as well.
    struct {
        int peer_latency;
        int agreed;
    } cases[] = {{50, 50}, {700, 700}};
    for (const auto& c : cases) {
        // One file per case, so the values of the first peer are not read as those of the second.
        const std::string stats = dir + "/stats" + std::to_string(c.peer_latency) + ".json";
        background_process peer;
        ASSERT_TRUE(peer.start(srt_live_transmit_receiver(
            "srt://:9202?mode=listener&latency=" + std::to_string(c.peer_latency) + "&passphrase=" + passphrase,
            stats)));
        manager.start_all();
        feeder.start();
        EXPECT_TRUE(wait_for([&] { return agreed_latencies(stats).size() >= 3; }, 30000)) << peer.output();
        feeder.stop();
        manager.stop_all();
        // Must end before the next round, whose peer listens on the same port 9202.
        peer.stop();
        for (int latency : agreed_latencies(stats))
            EXPECT_EQ(latency, c.agreed) << "peer latency " << c.peer_latency;
    }
}

// The listener's key differs from the stream's, so the handshake has to fail however often the
// caller tries.
TEST_F(srt_test, a_caller_with_the_wrong_passphrase_never_connects)
{
    background_process server;
    ASSERT_TRUE(server.start(lan_argv({"ffmpeg", "-y", "-v", "error", "-i",
                                       "srt://0.0.0.0:9201?mode=listener&passphrase=another-phrase-9", "-c", "copy",
                                       "-f", "mpegts", new_dir("srt_wrong") + "/x.ts"})));
    stream0().srt_publish_enable = 1;
    stream0().srt_publish_uri = std::string("srt://") + lan_address + ":9201";
    stream0().srt_key_enable = 1;  // the URL names none: the stream's key is used
    testing::internal::CaptureStdout();
    manager.start_all();
    feeder.start();
    // That something does not happen cannot be polled for, so the push gets a fixed six seconds to
    // connect wrongly before its status is read.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(manager.srt_publish_status(0), -1);
    feeder.stop();
    manager.stop_all();
    std::string out = testing::internal::GetCapturedStdout();
    // The log shows that a passphrase is in use but masks it, and the stream id is empty because
    // the URL has none.
    EXPECT_NE(out.find("srt begin push 192.168.1.1:9201, streamid=, passphrase=***"), std::string::npos) << out;
    EXPECT_EQ(out.find("srt push 192.168.1.1:9201 ok"), std::string::npos) << out;
}

} // namespace

namespace {

// srt-live-transmit as the peer of the unit's SRT caller and listener: each refused or
// failed connection is reported with its reason in the status text.
TEST_F(srt_test, the_caller_status_says_why_it_is_not_connected)
{
    // The stream's own key stays disabled here, so an empty caller query really means a caller
    // without a passphrase. The last row is the control: the same setup with equal keys has to
    // connect.
    struct {
        const char* name;
        const char* peer;     // srt-live-transmit's listener query; null: no peer
        const char* caller;   // the caller URL's query
        const char* status;   // the caller's status text begins with it
    } cases[] = {
        {"wrong passphrase", "passphrase=another-phrase-9", "?passphrase=push-test-phrase", "wrong passphrase"},
        {"no passphrase", "passphrase=another-phrase-9", "", "no passphrase on one side"},
        {"no peer", nullptr, "", "no answer"},
        {"file transfer peer", "transtype=file", "", "refused: "},
        {"matching passphrase", "passphrase=push-test-phrase", "?passphrase=push-test-phrase", "connected"},
    };
    int port = 9210;
    for (const auto& c : cases) {
        // A fresh port for each case, from 9211 to 9215, so neither a peer nor a late packet of
        // the previous case can affect this one.
        ++port;
        background_process peer;
        // With no peer started nothing listens on the port, which is what leads to "no answer".
        if (c.peer)
            ASSERT_TRUE(peer.start(lan_argv({"srt-live-transmit", "-q",
                                             "srt://:" + std::to_string(port) + "?mode=listener&" + c.peer,
                                             "udp://127.0.0.1:19001"})));
        stream0().srt_publish_enable = 1;
        stream0().srt_publish_uri = std::string("srt://") + lan_address + ":" + std::to_string(port) + c.caller;
        manager.start_all();
        feeder.start();
        // rfind with position 0 matches at the start only. That lets "refused: " stand for the
        // whole text, whatever reason follows it.
        EXPECT_TRUE(wait_for([&] { return manager.outputs(0).srt_publish_state().rfind(c.status, 0) == 0; }, 30000))
            << c.name << ": " << manager.outputs(0).srt_publish_state();
        feeder.stop();
        manager.stop_all();
        peer.stop();
    }
}

TEST_F(srt_test, the_listener_status_names_the_caller_it_refused_and_why)
{
    // The unit_key column decides whether the listener demands a passphrase, which covers a key
    // missing on either side as well as two different ones. The last row is the control that gets
    // admitted.
    struct {
        const char* name;
        bool unit_key;
        const char* caller;  // srt-live-transmit's caller query
        const char* status;  // the listener's status text holds it
    } cases[] = {
        {"wrong passphrase", true, "?passphrase=another-phrase-9", ": wrong passphrase"},
        {"no passphrase", true, "", ": no passphrase"},
        {"a passphrase the unit lacks", false, "?passphrase=another-phrase-9", ": a passphrase, where the unit has none"},
        {"matching passphrase", true, "?passphrase=push-test-phrase", "listening, 1 caller"},
    };
    int port = 9120;
    for (const auto& c : cases) {
        ++port;
        stream0().srt_enable = 1;
        stream0().srt_port = port;
        // With 0 the listener runs unencrypted although srt_key is still filled in.
        stream0().srt_key_enable = c.unit_key ? 1 : 0;
        manager.start_all();
        feeder.start();
        // Checked before the peer exists, so a refusal or a caller seen later belongs to this case
        // and not to the one before.
        EXPECT_EQ(manager.srt_listener(0).status(), "listening, 0 callers") << c.name;
        background_process peer;
        ASSERT_TRUE(peer.start(lan_argv({"srt-live-transmit", "-q",
                                         std::string("srt://") + unit_address + ":" + std::to_string(port) + c.caller,
                                         "udp://127.0.0.1:19002"})));
        // Searches anywhere in the text, because the refused caller's address stands ahead of the
        // reason.
        EXPECT_TRUE(wait_for([&] { return manager.srt_listener(0).status().find(c.status) != std::string::npos; },
                             30000))
            << c.name << ": " << manager.srt_listener(0).status();
        // A refused caller is named by its address and port.
        const std::string status = manager.srt_listener(0).status();
        const bool admitted = std::string(c.status) == "listening, 1 caller";
        // Compares two truths: a refused caller must give a text that begins with this prefix and
        // the LAN address, and an admitted one must not. The port is left open because the peer's
        // system picks it.
        EXPECT_EQ(status.find(std::string("listening, 0 callers; refused ") + lan_address + ":") == 0, !admitted)
            << c.name << ": " << status;
        // The count has to agree with the text: a refused caller never takes a client's place.
        EXPECT_EQ(manager.srt_listener(0).client_count(), admitted ? 1u : 0u) << c.name;
        peer.stop();
        feeder.stop();
        manager.stop_all();
    }
}

} // namespace
