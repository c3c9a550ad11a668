// What the settings setters set in motion outside the settings records: saving them,
// the pipeline's rebuilds and live encoder change, the overlay redraw, the receivers'
// audio routing and the network services. Tests replace entries to record the calls.
#pragma once

#include <functional>

struct stream_config;

struct settings_api_actions {
    std::function<void()> save_config;
    std::function<void()> validate_config;
    std::function<void()> pipeline_restart;
    std::function<void(int group)> group_reset;
    std::function<int(int group, int stream, const stream_config& st)> live_encoder_change;
    // The quantizer limits taken into use by the running encoder of one stream.
    std::function<int(int group, int stream)> live_qp_change;
    std::function<void()> osd_invalidate;
    std::function<int()> receiver_audio_routing;
    std::function<void()> wifi_restart; // stop the Wi-Fi services, then start them
    std::function<void()> ntp_start;
    std::function<void()> write_time_zone;
    std::function<void()> vga_auto_adjust;
};

// The actions in use; the unit's own functions unless a test replaced them.
settings_api_actions& api_actions();
// The unit's own functions.
settings_api_actions unit_api_actions();
