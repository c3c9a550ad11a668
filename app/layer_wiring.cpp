#include "app/layer_wiring.h"

#include "app/gb28181_watch.h"

#include "core/settings.h"
#include "core/system_utils.h"
#include "media/audio_dispatch.h"
#include "media/audio_encoder.h"
#include "media/fpga_status.h"
#include "media/frame_dispatch.h"
#include "media/input_monitor.h"
#include "media/osd.h"
#include "media/pipeline.h"
#include "network/interface_mac.h"
#include "network/connectivity_probe.h"
#include "network/modem.h"
#include "network/net_config.h"
#include "network/tty.h"
#include "network/wifi.h"
#include "outputs/byte_splitters.h"
#include "outputs/muxer_manager.h"
#include "outputs/output_carriers.h"
#include "outputs/output_links.h"
#include "outputs/push_target_check.h"
#include "outputs/rtsp_server.h"
#include "outputs/stream_state.h"
#include "web/private_stream.h"
#include "web/web_server.h"
#include "web/ws_discovery.h"

namespace {

// Settings defaults ask the network layer whether Wi-Fi and a modem exist; a
// reboot first ends the GB28181 calls and registrations (while the network is
// still up), then stops the Wi-Fi services.
void wire_core()
{
    set_unit_device_probes(device_probes{get_interface_mac, g4_exists});
    set_before_reboot([] {
        muxer_manager::instance().end_gb28181_agents();
        stop_wifi_services();
    });
}

// Every encoded frame of the stream pump, in the dispatcher's order: the overlay
// refresh (channel 0), the output manager, the private stream; pictures to the
// output manager and the web server's picture clients.
void wire_media()
{
    set_video_receiver(frame_receiver::overlay_refresh, [](int, const coded_frame& frame) {
        if (frame.kind == frame_parameter_sets)
            osd_apply_bitmaps();
        osd_refresh_dynamic();
    });
    set_video_receiver(frame_receiver::muxer_video, [](int channel, const coded_frame& frame) {
        muxer_manager::instance().push_video(channel, frame);
    });
    set_video_receiver(frame_receiver::private_video, private_push_video);
    set_video_receiver(frame_receiver::muxer_mjpeg, [](int channel, const coded_frame& frame) {
        muxer_manager::instance().push_mjpeg_video(channel, frame);
    });
    set_video_receiver(frame_receiver::web_mjpeg, [](int channel, const coded_frame& frame) {
        web_push_mjpeg(channel, frame.data, frame.length);
    });

    set_audio_receiver(audio_receiver_role::outputs,
                       [](int code, int group, const uint8_t* data, int length, int64_t pts, int) {
                           muxer_manager::instance().push_coded_audio(code, group, data, length, pts);
                       });
    set_audio_receiver(audio_receiver_role::private_stream,
                       [](int code, int group, const uint8_t* data, int length, int64_t pts, int rate) {
                           private_push_audio(group, data, length, pts, code, rate);
                       });

    set_group_output_hooks(group_output_hooks{
        [](int group) { muxer_manager::instance().stop_group(group); },
        [](int group) {
            flv_splitter_reset_group(group);
            fmp4_splitter_reset_group(group);
            ts_chunker_reset_group(group);
        },
        [](int group) {
            gb28181_platform_noted(group);
            muxer_manager::instance().start_group(group);
        },
    });
}

bool outputs_running(int id) { return muxer_manager::instance().running(id); }

// The pipeline's word on each encoder and the output manager's on each stream's
// outputs, for the servers that answer their viewers; muxed bytes to the web
// server's live-stream clients; the Opus header from the group's audio encoder; the
// private stream's UDP fragments out through the streams' UDP targets.
void wire_outputs()
{
    set_encoder_state_probes(encoder_state_probes{encoder_started, encoder_start_failed, outputs_running});
    set_live_stream_sinks(live_stream_sinks{web_push_ts, web_push_flv, web_push_hls_segment, web_push_fmp4});
    set_opus_header_source(get_opus_header);
    set_private_udp_forward(forward_private_packet);
    // RTSP sends each stream's tracks under the senders kept in its record of outputs.
    rtsp_set_state_source(rtsp_state_of_stream);
    // The push workers wait until the network layer finds their target reachable.
    register_push_target_check(check_push_target);
}

// A new address or route makes the WS-Discovery responder join its group anew.
void wire_network()
{
    net_config::instance().set_change_receiver(discover_rebind);
}

} // namespace

// The FPGA variant's input monitor opens the status serial link, whose bytes come
// back to it.
void wire_input_reports()
{
    set_status_port_opener(tty_open_status_port);
    set_status_port_receiver(fpga_status_feed);
}

void wire_layers()
{
    wire_core();
    wire_media();
    wire_input_reports();
    wire_outputs();
    wire_network();
}
