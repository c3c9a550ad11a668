#include "app/pipeline_loop.h"

#include "app/gb28181_watch.h"

#include "core/heap_bounds.h"
#include "core/settings.h"
#include "media/audio_encoder.h"
#include "media/input_frames.h"
#include "media/osd.h"
#include "media/pipeline.h"
#include "outputs/byte_splitters.h"
#include "outputs/carriage_watch.h"
#include "outputs/muxer_manager.h"
#include "outputs/rtsp_server.h"
#include "outputs/sap_announcer.h"
#include "outputs/sdp_store.h"
#include "platform/os/shell.h"
#include "web/web_server.h"

#include <dirent.h>

#include <cstdio>
#include <string>

namespace {

// True when the folder exists and holds anything besides "." and "..".
bool folder_has_entries(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

} // namespace

void clean_fmp4_dir(const std::string& folder)
{
    // Only the fragmented-MP4 outputs write there, and while none is enabled the folder
    // does not exist: the shell would pass the pattern on unexpanded and rm would
    // complain at every turn about a file named "*". Nothing there, nothing to run.
    if (!folder_has_entries(folder))
        return;
    std::string command = std::string("rm ") + folder + "*";
    puts(command.c_str());
    shell_system(command);
}

step_table default_turn_steps()
{
    return {
        {"validate_config", [] { validate_config(); }},
        {"reset_splitters",
         [] {
             flv_splitter_reset_all();
             fmp4_splitter_reset_all();
             ts_chunker_reset_all();
         }},
        {"clear_sdp", [] { sdp_store::clear(); }},
        {"open_audio_encoders", [] { open_audio_encoders(); }},
        {"start_outputs",
         [] {
             carriage_mark_built();
             for (int g = 0; g < 4; ++g)
                 gb28181_platform_noted(g);
             muxer_manager::instance().start_all();
         }},
        {"osd_invalidate", [] { osd_invalidate(); }},
        {"sap_init",
         [] {
             if (g_system_config.sap_enable)
                 sap_init();
         }},
        {"build_media_pipeline", [] { build_media_pipeline(); }},
        {"reset_input_frame_counts", [] { reset_input_frame_counts(); }},
        {"run_stream_pump", [] { run_stream_pump(); }},
        {"teardown_media_pipeline", [] { teardown_media_pipeline(); }},
        {"stop_outputs", [] { muxer_manager::instance().stop_all(); }},
        {"close_audio_encoders",
         [] {
             close_audio_encoders();
             // The last of the turn's pipeline, muxers and encoders is freed now:
             // give their memory back.
             release_free_heap();
         }},
        {"clean_fmp4_dir", [] { clean_fmp4_dir(); }},
        {"kick_all",
         [] {
             if (g_system_config.kick_all) {
                 web_close_all();
                 rtsp_close_all();
             }
         }},
    };
}

void run_pipeline_loop()
{
    const step_table turn = default_turn_steps();
    for (;;)
        run_steps(turn);
}
