/*
 * Each role has one slot, and every hand-over fetches its slot's receiver afresh, so a receiver
 * set or cleared is taken up from the next fetch on. The payload type picks the branch: MJPEG goes
 * to two roles, everything else to at most three.
 */
#include "media/frame_dispatch.h"

#include "core/media_words.h"

#include "core/receiver_slot.h"
#include "core/settings.h"
#include "core/thread_registry.h"

namespace {

// Rests on web_mjpeg being the last enumerator: a role added after it would index past the
// receivers array.
constexpr int receiver_count = int(frame_receiver::web_mjpeg) + 1;

receiver_slot<video_receiver> receivers[receiver_count];
receiver_slot<frame_tap> current_tap;

} // namespace

void set_video_receiver(frame_receiver role, video_receiver receiver)
{
    receivers[int(role)].set(std::move(receiver));
}

void set_frame_tap(frame_tap tap) { current_tap.set(std::move(tap)); }

int dispatch_video_frame(int channel, const coded_frame& frame)
{
    if (g_system_config.debug_off_stream)
        return 0;
    std::shared_ptr<const frame_tap> tap = current_tap.get();
    auto hand_to = [&](frame_receiver role) {
        std::shared_ptr<const video_receiver> receiver = receivers[int(role)].get();
        // A role nobody registered is skipped, and the tap does not see it either.
        if (!receiver)
            return;
        if (tap)
            (*tap)(role, channel, frame);
        (*receiver)(channel, frame);
    };
    set_video_ts_now(channel, uint64_t(frame.pts));
    if (frame.type == payload_mjpeg) {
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

int on_video_frame(int channel, const coded_frame& frame)
{
    return dispatch_video_frame(channel, frame);
}
