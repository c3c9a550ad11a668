// Shared set-up of the media pipeline tests: small pictures in every group, a
// recorder of what the frame dispatch hands to its receivers, and draining of an
// encoder channel on the test's own thread (manual clock).
#pragma once

#include "media/frame_dispatch.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct recorded_frame {
    frame_receiver receiver;
    int channel;
    int payload;
    int kind;
    int64_t pts;
    std::vector<uint8_t> bytes;
};

class frame_recorder {
public:
    frame_recorder();
    ~frame_recorder();
    std::vector<recorded_frame> frames();
    // Frames reaching one receiver for one channel.
    std::vector<recorded_frame> frames(frame_receiver receiver, int channel);
    // Waits (without a time limit of its own; ctest's time-out ends a stuck test)
    // until pred holds for the frames so far.
    void wait_until(const std::function<bool(const std::vector<recorded_frame>&)>& pred);
    void clear();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<recorded_frame> frames_;
};

// Defaults with every input at width x height and rate, every stream switched off;
// then enable_stream for the ones a test wants. Works in the build directory
// (where nosig.yuv is) and on the platform's real-time clock.
void small_media_settings(uint32_t width = 160, uint32_t height = 96, uint32_t rate = 30);
void enable_stream(int group, int stream, uint32_t codec, uint32_t width, uint32_t height, uint32_t rate,
                   uint32_t gop = 30);
// Takes every frame waiting in the hardware encoder channel of (group, stream)
// through the pump's own gathering (SaveVideoStream).
int drain_stream(int group, int stream);
// Runs a command without a shell; returns its exit code and standard output.
int run_tool(const std::vector<std::string>& argv, std::string* output = nullptr);
// A path in the test program's scratch folder (removed when the program ends).
std::string temp_path(const std::string& name);
