#include "media/frame_dispatch.h"

#include "core/settings.h"
#include "core/thread_registry.h"
#include "media/osd.h"
#include "outputs/muxer_manager.h"
#include "web/private_stream.h"
#include "web/web_server.h"

#include <memory>
#include <mutex>

namespace {

std::mutex tap_mutex;
std::shared_ptr<frame_tap> current_tap;

} // namespace

void set_frame_tap(frame_tap tap)
{
    std::lock_guard<std::mutex> guard(tap_mutex);
    current_tap = tap ? std::make_shared<frame_tap>(std::move(tap)) : nullptr;
}

int dispatch_video_frame(int channel, int payload_type, const uint8_t* data, int length, int kind, int64_t pts)
{
    if (g_system_config.debug_off_stream)
        return 0;
    std::shared_ptr<frame_tap> tap;
    {
        std::lock_guard<std::mutex> guard(tap_mutex);
        tap = current_tap;
    }
    auto tell = [&](frame_receiver r) {
        if (tap)
            (*tap)(r, channel, payload_type, data, length, kind, pts);
    };
    set_video_ts_now(channel, uint64_t(pts));
    if (payload_type == 1002) {
        tell(frame_receiver::muxer_mjpeg);
        muxer_manager::instance().push_mjpeg_video(channel, payload_type, data, length, kind, pts);
        tell(frame_receiver::web_mjpeg);
        web_push_mjpeg(channel, data, length);
        return 0;
    }
    if (channel == 0) {
        if (kind == 2)
            osd_apply_bitmaps();
        osd_refresh_dynamic();
    }
    tell(frame_receiver::muxer_video);
    muxer_manager::instance().push_video(channel, payload_type, data, length, kind, pts);
    tell(frame_receiver::private_video);
    private_push_video(channel, payload_type, data, length, kind, pts);
    return 0;
}

int on_video_frame(int channel, int payload_type, const uint8_t* data, int length, int kind, int64_t pts)
{
    return dispatch_video_frame(channel, payload_type, data, length, kind, pts);
}
