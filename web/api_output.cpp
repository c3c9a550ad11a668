// /set_output: writes one stream's settings and those of its input group, and decides
// how the running pipeline takes the change: a live rate change of the encoder, a
// rebuild of the input group, or (for a new audio input) a full rebuild.
#include "web/api_io.h"

#include "core/media_words.h"
#include "core/secret_params.h"

#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/settings_validate.h"
#include "web/api_actions.h"
#include "web/api_keys.h"
#include "web/api_store.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

namespace {

// How a parameter bears on the live change.
enum class change {
    always,    // a received value that differs from the stored one, accepted or not
    if_stored, // an accepted value that differs from the stored one
    forces,    // any accepted value
    none,      // never
};

uint32_t load(const uint32_t& field) { return field; }
uint32_t load(const int32_t& field) { return static_cast<uint32_t>(field); }
uint32_t load(const std::atomic<uint32_t>& field) { return field.load(); }
uint32_t load(const std::atomic<int32_t>& field) { return static_cast<uint32_t>(field.load()); }
void put(uint32_t& field, uint32_t value) { field = value; }
void put(int32_t& field, uint32_t value) { field = static_cast<int32_t>(value); }
void put(std::atomic<uint32_t>& field, uint32_t value) { field.store(value); }
void put(std::atomic<int32_t>& field, uint32_t value) { field.store(static_cast<int32_t>(value)); }

const char* const route = "/set_output";

// The texts of /set_output with the kind that decides their characters, from the key table.
const std::vector<text_param>& output_texts()
{
    static const std::vector<text_param> texts = [] {
        std::vector<text_param> list;
        for (const api_key& key : api_keys())
            if (key.route == std::string(route) && (key.kind == api_kind::text || key.kind == api_kind::ip))
                list.push_back({key.name, key.text});
        return list;
    }();
    return texts;
}

bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A local stream path: "/" is put in front; empty and "/" alone are rejected.
bool normalise_path(const std::string& raw, std::string& out)
{
    if (raw.empty() || raw == "/") return false;
    out = raw[0] == '/' ? raw : "/" + raw;
    return true;
}

bool in_codec_range(int32_t codec, int32_t bitrate)
{
    const key_limits limits = audio_bitrate_limits(static_cast<uint32_t>(codec));
    return codec >= 0 && limits.any() && limits.accepts(bitrate);
}

// Reads the parameters of one request and keeps the live flag. Each parameter is
// stored into the field that the key table names for it, in the records the request
// addresses.
class output_request {
public:
    output_request(const api_params& params, const key_index& index) : params_(params), index_(index) {}

    bool live = true;
    bool audio_input_changed = false;

    // received -> (accepted, value to store)
    using uint_rule = std::function<bool(uint32_t received, uint32_t& value)>;
    using text_rule = std::function<bool(const std::string& received, std::string& value)>;

    void unsigned_value(const char* name, change c, const uint_rule& rule)
    {
        uint32_t received;
        if (api_uint(params_, name, received))
            with_number(name, [&](auto& field) { settle(field, c, received, rule); });
    }
    void integer_value(const char* name, change c, const uint_rule& rule)
    {
        int32_t received;
        if (api_int(params_, name, received))
            with_number(name, [&](auto& field) { settle(field, c, static_cast<uint32_t>(received), rule); });
    }
    // A number within the setting's limits in the settings key table.
    void unsigned_range(const char* name, change c)
    {
        const void* at = number_field(name);
        unsigned_value(name, c, [=](uint32_t v, uint32_t& out) { return out = v, setting_accepts(at, v); });
    }
    void integer_range(const char* name, change c)
    {
        const void* at = number_field(name);
        integer_value(name, c, [=](uint32_t v, uint32_t& out) {
            out = v;
            return setting_accepts(at, static_cast<int32_t>(v));
        });
    }
    void unsigned_flag(const char* name, change c)
    {
        unsigned_value(name, c, [](uint32_t v, uint32_t& out) { return out = v != 0, true; });
    }
    void integer_flag(const char* name, change c)
    {
        integer_value(name, c, [](uint32_t v, uint32_t& out) { return out = v != 0, true; });
    }

    // A text of the kind and within the length range that the key table gives it.
    void text(const char* name, change c, const text_rule& rule = nullptr)
    {
        const api_key* key = find_api_key(route, name);
        std::string* field = static_cast<std::string*>(field_of(name, key_type::text));
        const std::string* received = api_find(params_, name);
        if (!field || !received) return;
        if (c == change::always && *received != *field) live = false;
        std::string value = *received;
        if (!text_form_ok(key->text, value) || !api_text_length_ok(*key, value)) return;
        if (rule && !rule(*received, value)) return;
        if (c == change::forces || (c == change::if_stored && value != *field)) live = false;
        assign_text(*field, value);
    }
    void path(const char* name) { text(name, change::always, normalise_path); }

    // The audio codec and bitrate are checked as a pair, and only when both are given.
    void audio_codec(group_config& group)
    {
        int32_t codec, bitrate;
        if (!api_int(params_, "aenc_codec", codec) || !api_int(params_, "aenc_bitrate", bitrate)) return;
        if (static_cast<uint32_t>(codec) != group.aenc_codec || static_cast<uint32_t>(bitrate) != group.aenc_bitrate)
            live = false;
        if (!in_codec_range(codec, bitrate)) return;
        group.aenc_codec = static_cast<uint32_t>(codec);
        group.aenc_bitrate = static_cast<uint32_t>(bitrate);
    }

private:
    // The field of the parameter's settings key in the addressed records when it has
    // the type; nullptr otherwise (every parameter read here is in the key table, and
    // the setter tests check that each one is stored).
    void* field_of(const char* name, key_type type) const
    {
        const api_key* key = find_api_key(route, name);
        const settings_key* stored = key && key->field ? find_settings_key(key->scope, key->field) : nullptr;
        return stored && stored->type == type ? stored->locate(index_) : nullptr;
    }
    const void* number_field(const char* name) const
    {
        for (key_type type : {key_type::u32, key_type::i32, key_type::atomic_u32, key_type::atomic_i32})
            if (const void* field = field_of(name, type)) return field;
        return nullptr;
    }
    // Calls op with the parameter's number field as the type it is stored in.
    template <typename Op> void with_number(const char* name, Op op)
    {
        if (void* field = field_of(name, key_type::u32)) op(*static_cast<uint32_t*>(field));
        else if (void* field = field_of(name, key_type::i32)) op(*static_cast<int32_t*>(field));
        else if (void* field = field_of(name, key_type::atomic_u32)) op(*static_cast<std::atomic<uint32_t>*>(field));
        else if (void* field = field_of(name, key_type::atomic_i32)) op(*static_cast<std::atomic<int32_t>*>(field));
    }

    template <typename Field> void settle(Field& field, change c, uint32_t received, const uint_rule& rule)
    {
        const uint32_t stored = load(field);
        if (c == change::always && received != stored) live = false;
        uint32_t value = received;
        if (!rule(received, value)) return;
        if (c == change::forces || (c == change::if_stored && value != stored)) live = false;
        put(field, value);
    }

    const api_params& params_;
    const key_index index_;
};

const auto any_value = [](uint32_t v, uint32_t& out) { return out = v, true; };

void read_group(output_request& r, group_config& g, const api_params& params)
{
    r.unsigned_range("gb28181_enable", change::forces);
    r.integer_range("gb28181_local_port", change::none);
    r.text("gb28181_server_id", change::none);
    r.text("gb28181_server_field", change::none);
    r.text("gb28181_server_addr", change::none);
    r.integer_range("gb28181_server_port", change::none);
    r.text("gb28181_user_id", change::none);
    // The page shows a stored password as the mask: the mask keeps it, empty clears it.
    r.text("gb28181_user_pwd", change::none,
           [](const std::string& v, std::string&) { return !is_secret_mask(v); });
    r.integer_range("gb28181_alive_time", change::none);
    r.integer_range("gb28181_heartbeat_time", change::none);
    r.integer_range("gb28181_hbt_max_count", change::none);
    r.integer_range("gb28181_stream_id", change::none);
    r.text("gb28181_video_session", change::none);
    r.audio_codec(g);
    r.unsigned_value("aenc_samplerate", change::always,
                     [](uint32_t v, uint32_t& out) { return out = v == 44100 ? 44100 : 48000, true; });
    r.unsigned_flag("samplerate_same_as_input", change::always);
    uint32_t audio_input;
    if (api_uint(params, "aenc_input", audio_input)) {
        if (audio_input != g.aenc_input) r.audio_input_changed = true;
        r.unsigned_value("aenc_input", change::always, any_value);
        api_actions().receiver_audio_routing();
    }
    r.integer_range("analog_vol", change::none);
    r.integer_range("digital_vol", change::none);
    r.integer_flag("denoise_enable", change::none);
    r.integer_value("denoise_db", change::none, any_value);
    r.unsigned_flag("rtsp_g711", change::if_stored);
    r.unsigned_flag("rtsp_g711_8k", change::if_stored);
    r.unsigned_flag("rtsp_g711_mu", change::if_stored);
    r.unsigned_value("audio_left_right", change::none, any_value);
    r.unsigned_flag("pte_g711", change::if_stored);
}

void read_encoder(output_request& r, stream_config& st, int output)
{
    // Only a codec the unit can encode: another would leave the stream without frames.
    r.integer_value("venc_codec", change::always,
                    [](uint32_t v, uint32_t& out) { return out = v, video_codec_encoded(v); });
    r.integer_range("venc_gop", change::always);
    // Only the first two streams of a group may follow the input's size.
    r.integer_value("venc_width_height_same_as_input", change::always,
                    [=](uint32_t v, uint32_t& out) { return out = v, output < 2; });
    r.integer_range("venc_width", change::if_stored);
    r.integer_range("venc_height", change::if_stored);
    // 0 would leave the stream's outputs without a frame rate.
    r.integer_value("venc_framerate", change::always,
                    [](uint32_t v, uint32_t& out) { return out = v, v != 0; });
    r.integer_range("venc_profile", change::always);
    r.integer_range("venc_rc_mode", change::always);
    r.unsigned_range("venc_bitrate", change::none);
    r.unsigned_range("ts_muxrate", change::always);
    r.unsigned_range("min_qp", change::none);
    r.unsigned_value("max_qp", change::none,
                     [&st](uint32_t v, uint32_t& out) { return out = v, v <= 50 && v > st.venc_min_qp.load(); });
}

void read_transport(output_request& r)
{
    r.unsigned_range("ts_transport_stream_id", change::none);
    r.unsigned_range("ts_original_network_id", change::none);
    r.unsigned_range("ts_pmt_start_pid", change::none);
    r.unsigned_range("ts_start_pid", change::none);
    r.unsigned_range("ts_tables_version", change::none);
    r.unsigned_flag("ts_tdt_enable", change::none);
    r.unsigned_value("ts_rc_mode", change::none, any_value);
    r.unsigned_range("ts_service_id", change::none);
    r.unsigned_value("ts_system_b", change::none, any_value);
    r.text("ts_service_name", change::none);
    r.text("ts_service_provider", change::none);
    r.unsigned_value("srt_latency", change::none,
                     [](uint32_t v, uint32_t& out) { return out = v > 10000 ? 10000 : v, true; });
    r.unsigned_range("srt_max_bandwidth", change::none);
}

void read_outputs(output_request& r, stream_config& st)
{
    r.integer_range("http_ts_enable", change::always);
    r.integer_range("http_jpg_enable", change::always);
    r.integer_range("http_mjpg_enable", change::always);
    r.integer_range("http_hls_enable", change::always);
    r.integer_range("http_flv_enable", change::always);
    r.path("http_ts_uri");
    r.path("http_jpg_uri");
    r.path("http_mjpg_uri");
    r.path("http_hls_uri");
    r.path("http_flv_uri");
    r.integer_value("rtsp_enable", change::always,
                    [](uint32_t v, uint32_t& out) { return out = v, static_cast<int32_t>(v) != -1; });
    r.path("rtsp_uri");
    r.text("rtsp_multicast_ip", change::always);
    r.unsigned_value("rtsp_multicast_port", change::always, any_value);
    r.integer_value("ts_video_pid", change::always, any_value);
    r.integer_value("ts_audio_pid", change::always, any_value);
    r.integer_range("rtmp_enable", change::always);
    r.path("rtmp_uri");
    r.integer_range("rtmp_publish_enable", change::always);
    // The page shows a push URL with its key masked: that form keeps the stored URL; an
    // empty URL clears it.
    r.text("rtmp_publish_uri", change::always,
           [&st](const std::string& v, std::string& out) {
               return unmask_push_url(v, st.rtmp_publish_uri, out) &&
                      (out.empty() || begins_with(out, "rtmp://") || begins_with(out, "rtsp://") || begins_with(out, "rtmps://") ||
                       begins_with(out, "rtmpt://"));
           });
    r.integer_range("multicast_enable", change::always);
    r.text("multicast_ip", change::always);
    r.integer_range("multicast_port", change::always);
    r.integer_range("unicast_enable", change::none);
    r.text("unicast_ip", change::none);
    r.integer_range("unicast_port", change::none);
    r.integer_range("srt_enable", change::if_stored);
    r.integer_range("srt_port", change::if_stored);
    r.integer_range("srt_publish_enable", change::if_stored);
    r.text("srt_publish_uri", change::if_stored,
           [&st](const std::string& v, std::string& out) {
               return unmask_push_url(v, st.srt_publish_uri, out) && (out.empty() || begins_with(out, "srt://"));
           });
    r.unsigned_range("srt_key_enable", change::always);
    // The page shows a stored key as the mask: the mask keeps it, empty clears it. Its
    // length range is the key table's.
    r.text("srt_key", change::if_stored, [](const std::string& v, std::string&) { return !is_secret_mask(v); });
    r.unsigned_range("hls_publish_enable", change::if_stored);
    r.text("hls_publish_uri", change::if_stored, [&st](const std::string& v, std::string& out) {
        return unmask_push_url(v, st.hls_publish_uri, out) && (out.empty() || begins_with(out, "https://"));
    });
    r.unsigned_range("http_hls_fmp4_enable", change::always);
    r.unsigned_range("http_fmp4_enable", change::always);
    r.path("http_hls_fmp4_uri");
    r.path("http_fmp4_uri");
    r.text("sap_name", change::always);
}

} // namespace

bool api_set_output(const api_request& request, api_reply& reply)
{
    if (refuse_bad_texts(request.params, output_texts(), reply)) return true;
    const int g = api_index(request.params, "input");
    const int s = api_index(request.params, "output");
    group_config& group = g_group_config[g];
    stream_config& st = group.stream[s];
    output_request reader(request.params, key_index{g, s, 0});
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        read_group(reader, group, request.params);
        read_encoder(reader, st, s);
        read_transport(reader);
        read_outputs(reader, st);
        // A switch the request sets itself is no longer held by the MJPEG rule.
        for (const auto& param : request.params) release_mjpeg_hold(st, param.first);
    }
    api_actions().validate_config();
    api_actions().save_config();
    if (reader.live) {
        api_actions().live_encoder_change(g, s, st);
        // The quantizer limits are rate-control parameters of the running encoder.
        if (api_find(request.params, "min_qp") || api_find(request.params, "max_qp")) api_actions().live_qp_change(g, s);
    } else if (reader.audio_input_changed) {
        api_actions().pipeline_restart();
    } else {
        printf("Request Reset Group %d\n", g);
        api_actions().group_reset(g);
    }
    api_reply_text(reply, "succeed");
    return true;
}
