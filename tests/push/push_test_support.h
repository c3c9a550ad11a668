// Helpers of the push output tests: the sandbox's LAN side as the home of the
// peers (extra addresses, host names), a test certificate authority trusted in the
// sandbox's system store, and the output manager fed with real encoded frames.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/writers/media_frames.h"

// The unit's LAN peer address, and the unit's own.
constexpr const char* lan_address = "192.168.1.1";

// Adds address/24 to the LAN side's interface; false on failure.
bool add_lan_address(const std::string& address);
// Appends "address name" to the sandbox's /etc/hosts.
bool add_host_name(const std::string& name, const std::string& address);

struct test_ca {
    std::string ca_pem;
    std::string server_pem;
    std::string server_key;
};
// A new certificate authority in dir and a server certificate that it signed for
// the DNS name server_name; empty paths on failure.
test_ca make_test_ca(const std::string& dir, const std::string& server_name);
// Adds the authority to the sandbox's system trust store (its own /etc).
bool trust_in_sandbox(const test_ca& ca);

// H.264 (payload 96) or H.265 (payload 265) video of 160x96, 25 frames/s, a key
// frame every 10, and AAC with ADTS headers.
const encoded_stream& push_video(int payload = 96);
const encoded_stream& push_audio();

// Settings with every output off, the video words of every stream set to the test
// video and group 0 with 48 kHz audio.
void push_test_settings();

// Hands `frames` pictures of the test video of the payload (parameter sets alone
// before each key unit) and the audio in time order to stream 0 through the output
// manager, from time base_us on; with pace_ms, sleeps that long after each picture.
void feed_stream0(int64_t base_us, size_t frames, int pace_ms = 0, int payload = 96);

// A new empty directory under /tmp, named after name.
std::string new_dir(const std::string& name);

// Feeds stream 0 in real time on a thread of its own, from start to stop (at the
// latest when it goes), with video of the payload.
class stream0_feeder {
public:
    ~stream0_feeder() { stop(); }
    void start(int payload = 96);
    void stop();

private:
    std::atomic<bool> feeding_{false};
    std::thread thread_;
};

// Waits up to timeout_ms until pred() holds, polling every 50 ms.
bool wait_for(const std::function<bool()>& pred, int timeout_ms);

// How many times what occurs in text.
size_t count_of(const std::string& text, const std::string& what);

// ffprobe's "codec_name,nb_read_frames" lines for a file or URL.
std::string probe_streams(const std::string& input);
