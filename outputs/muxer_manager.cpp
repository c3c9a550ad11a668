#include "outputs/muxer_manager.h"

muxer_manager& muxer_manager::instance()
{
    static muxer_manager* manager = new muxer_manager;
    return *manager;
}

void muxer_manager::start_all() {}
void muxer_manager::stop_all() {}
void muxer_manager::start_group(int) {}
void muxer_manager::stop_group(int) {}
void muxer_manager::push_video(int, int, const uint8_t*, int, int, int64_t) {}
void muxer_manager::push_mjpeg_video(int, int, const uint8_t*, int, int, int64_t) {}

void muxer_manager::push_aac_audio(int, const uint8_t*, int, int64_t) {}
void muxer_manager::push_mp3_audio(int, const uint8_t*, int, int64_t) {}
void muxer_manager::push_mp2_audio(int, const uint8_t*, int, int64_t) {}
void muxer_manager::push_ac3_audio(int, const uint8_t*, int, int64_t) {}
void muxer_manager::push_opus_audio(int, const uint8_t*, int, int64_t) {}
void muxer_manager::push_g711_audio(int, const uint8_t*, int, int64_t) {}
