#include "media/frame_dispatch.h"

#include "core/media_words.h"

#include "core/receiver_slot.h"
#include "core/settings.h"
#include "core/thread_registry.h"

namespace {

constexpr int receiver_count = int(frame_receiver::web_mjpeg) + 1;

receiver_slot<video_receiver> receivers[receiver_count];
receiver_slot<frame_tap> current_tap;

} // namespace

void set_video_receiver(frame_receiver role, video_receiver receiver)
{
    receivers[int(role)].set(std::move(receiver));
}

void set_frame_tap(frame_tap tap) { current_tap.set(std::move(tap)); }

int dispatch_video_frame(int channel, int payload_type, const uint8_t* data, int length, int kind, int64_t pts)
{
    if (g_system_config.debug_off_stream)
        return 0;
    std::shared_ptr<const frame_tap> tap = current_tap.get();
    auto hand_to = [&](frame_receiver role) {
        std::shared_ptr<const video_receiver> receiver = receivers[int(role)].get();
        if (!receiver)
            return;
        if (tap)
            (*tap)(role, channel, payload_type, data, length, kind, pts);
        (*receiver)(channel, payload_type, data, length, kind, pts);
    };
    set_video_ts_now(channel, uint64_t(pts));
    if (payload_type == payload_mjpeg) {
        hand_to(frame_receiver::muxer_mjpeg);
        hand_to(frame_receiver::web_mjpeg);
        return 0;
    }
    if (channel == 0)
        hand_to(frame_receiver::overlay_refresh);
    hand_to(frame_receiver::muxer_video);
    hand_to(frame_receiver::private_video);
    return 0;
}

int on_video_frame(int channel, int payload_type, const uint8_t* data, int length, int kind, int64_t pts)
{
    return dispatch_video_frame(channel, payload_type, data, length, kind, pts);
}
