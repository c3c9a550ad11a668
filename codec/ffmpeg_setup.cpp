/*
 * Runs FFmpeg's global set-up under call_once, so concurrent callers wait until it has finished.
 */
#include "codec/ffmpeg_setup.h"

#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

void ffmpeg_register_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_VERBOSE);
        avformat_network_init();
    });
}
