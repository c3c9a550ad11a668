// The composition root joins the layers: once wired, a frame of the stream pump
// reaches its receivers in the dispatcher's order, and an encoded audio frame
// reaches the output manager before the private stream.
#include "app/layer_wiring.h"
#include "core/media_words.h"
#include "core/settings.h"
#include "media/audio_dispatch.h"
#include "media/frame_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Hands hand-made frames straight to the dispatch and emit functions and compares the text log
// that a tap, an injected receiver and an observer write. Those hooks and the configuration are
// shared by the whole process, so each test starts from default settings and fresh wiring. A test
// that replaces a receiver wires the layers again before it ends.
int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

// At namespace scope so that the tap, a lambda without captures, can append to it.
std::vector<std::string> seen;

std::string name_of(frame_receiver r)
{
    switch (r) {
    case frame_receiver::overlay_refresh: return "overlay";
    case frame_receiver::muxer_video: return "muxer";
    case frame_receiver::private_video: return "private";
    case frame_receiver::muxer_mjpeg: return "muxer_picture";
    case frame_receiver::web_mjpeg: return "web_picture";
    }
    // Reached only for a value outside the cases; the odd name then fails the comparison of the
    // logs.
    return "?";
}

class layer_wiring : public ::testing::Test {
protected:
    void SetUp() override
    {
        default_config(device_probes{no_interface, no_modem});
        wire_layers();
        wire_layers(); // a second run changes nothing
        seen.clear();
        set_frame_tap([](frame_receiver r, int channel, const coded_frame&) {
            seen.push_back(name_of(r) + " " + std::to_string(channel));
        });
    }
    void TearDown() override
    {
        set_frame_tap(nullptr);
        set_audio_emit_observer(nullptr);
    }
};

TEST_F(layer_wiring, video_frames_reach_their_receivers_in_order)
{
    const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
    dispatch_video_frame(0, coded_frame{frame_key, payload_h264, unit, int(sizeof unit), 1000});
    dispatch_video_frame(5, coded_frame{frame_other, payload_h264, unit, int(sizeof unit), 2000});
    dispatch_video_frame(2, coded_frame{frame_picture, payload_mjpeg, unit, int(sizeof unit), 3000});
    // The key frame gives three entries, the other frame two because the overlay is left out, and
    // the picture two from the MJPEG receivers alone: 3 + 2 + 2 = 7, grouped by frame in the order
    // sent.
    EXPECT_EQ(seen, (std::vector<std::string>{"overlay 0", "muxer 0", "private 0", "muxer 5", "private 5",
                                              "muxer_picture 2", "web_picture 2"}));
}

TEST_F(layer_wiring, a_cleared_receiver_is_skipped_and_debug_off_stream_drops_all)
{
    set_video_receiver(frame_receiver::private_video, nullptr);
    const uint8_t unit[] = {0, 0, 0, 1, 0x41, 0x9a};
    dispatch_video_frame(1, coded_frame{frame_other, payload_h264, unit, int(sizeof unit), 1000});
    EXPECT_EQ(seen, (std::vector<std::string>{"muxer 1"}));
    wire_layers();

    seen.clear();
    g_system_config.debug_off_stream = 1;
    dispatch_video_frame(1, coded_frame{frame_other, payload_h264, unit, int(sizeof unit), 2000});
    // The flag is global, so it is put back at once.
    g_system_config.debug_off_stream = 0;
    EXPECT_TRUE(seen.empty());
}

TEST_F(layer_wiring, audio_goes_to_the_outputs_then_the_private_stream)
{
    std::vector<std::string> order;
    // Static, so that both lambdas can reach the local vector without capturing it.
    static std::vector<std::string>* log = nullptr;
    log = &order;
    set_audio_receiver(audio_receiver_role::outputs,
                       [](int code, int group, const uint8_t*, int, int64_t, int) {
                           log->push_back("outputs " + std::to_string(code) + " " + std::to_string(group));
                       });
    set_audio_emit_observer([](int code, int group, const uint8_t*, int, int64_t, int) {
        log->push_back("private " + std::to_string(code) + " " + std::to_string(group));
    });
    const uint8_t frame[] = {1, 2, 3, 4};
    emit_aac_frame(1, frame, int(sizeof frame), 100);
    // With the switch at 0 the group 2 frame logs only its private entry; with 1 it logs outputs
    // first, then private. Together with the AAC pair that makes 2 + 1 + 2 = 5 entries.
    g_group_config[2].rtsp_g711 = 0;
    emit_g711_frame(2, frame, int(sizeof frame), 200, 8000);
    g_group_config[2].rtsp_g711 = 1;
    emit_g711_frame(2, frame, int(sizeof frame), 300, 8000);
    EXPECT_EQ(order, (std::vector<std::string>{"outputs 111 1", "private 111 1", "private 110 2", "outputs 110 2",
                                               "private 110 2"}));
    // The outputs lambda writes through log into order, which dies with this body, so it must not
    // stay wired.
    wire_layers();
}

} // namespace
