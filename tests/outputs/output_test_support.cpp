#include "output_test_support.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "app/layer_wiring.h"
#include "core/settings.h"
#include "tests/support/unit_process.h"

namespace {

std::mutex events_mutex;
std::condition_variable events_changed;
std::vector<carried> events;

void record(const carrier_event& e)
{
    std::lock_guard<std::mutex> guard(events_mutex);
    events.push_back({e.unit, e.stream, std::vector<uint8_t>(e.data, e.data + (e.length > 0 ? e.length : 0)),
                      e.flag, e.duration_ms, e.sequence});
    events_changed.notify_all();
}

int no_mac(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

} // namespace

carrier_recorder::carrier_recorder()
{
    clear();
    set_carrier_tap(record);
}

carrier_recorder::~carrier_recorder() { set_carrier_tap(nullptr); }

std::vector<carried> carrier_recorder::all()
{
    std::lock_guard<std::mutex> guard(events_mutex);
    return events;
}

std::vector<carried> carrier_recorder::take(carrier_unit unit, int stream)
{
    std::vector<carried> out;
    for (auto& e : all())
        if (e.unit == unit && (stream < 0 || e.stream == stream))
            out.push_back(e);
    return out;
}

void carrier_recorder::clear()
{
    std::lock_guard<std::mutex> guard(events_mutex);
    events.clear();
}

bool carrier_recorder::wait_until(const std::function<bool(const std::vector<carried>&)>& pred, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(events_mutex);
    return events_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(events); });
}

void quiet_output_settings()
{
    wire_layers();
    default_config(device_probes{no_mac, no_modem});
    for (auto& g : g_group_config) {
        g.ai_samplerate = 0;
        g.aenc_input = 0;
        g.gb28181_enable = 0;
        for (auto& st : g.stream) {
            st.venc_enable = 0;
            st.no_use = 1;
            st.http_ts_enable = st.http_hls_enable = st.http_flv_enable = 0;
            st.rtsp_enable = st.rtmp_enable = st.rtmp_publish_enable = 0;
            st.multicast_enable = st.srt_enable = st.srt_publish_enable = st.hls_publish_enable = 0;
            st.http_hls_fmp4_enable = st.http_fmp4_enable = 0;
            st.http_jpg_enable = st.http_mjpg_enable = st.http_private_enable = 0;
        }
    }
    g_system_config.recording = 0;
    g_system_config.record_start_pts = 0;
}

std::vector<uint8_t> joined(const std::vector<carried>& list)
{
    std::vector<uint8_t> out;
    for (auto& e : list)
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
}

std::string temp_path(const std::string& name)
{
    return unit_support::scratch_path(name);
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}
