// One range per number setting: the settings API refuses what the key table's
// limits refuse, and validation repairs a stored value outside them to a value
// inside them.
#include "tests/webapi/webapi_fixture.h"

#include "core/media_words.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/settings_validate.h"
#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_system.h"

#include <functional>

namespace {

class key_limits_test : public webapi_fixture {};

// locate() returns an untyped pointer, so the key's type picks the cast, and atomic fields go
// through load(). A type with no case here reads as 0: a new numeric type needs its own case
// before its default is really tested.
int64_t number_at(const settings_key& key, const key_index& index)
{
    void* field = key.locate(index);
    switch (key.type) {
    case key_type::u32: return key.limits.lo < 0 ? int32_t(*static_cast<uint32_t*>(field)) : *static_cast<uint32_t*>(field);
    case key_type::i32: return *static_cast<int32_t*>(field);
    case key_type::atomic_u32: return static_cast<std::atomic<uint32_t>*>(field)->load();
    case key_type::atomic_i32: return static_cast<std::atomic<int32_t>*>(field)->load();
    default: return 0;
    }
}

// Takes what each field holds at the start as its default, so nothing may be stored before the
// walk. Keys without limits are skipped.
TEST_F(key_limits_test, every_default_and_every_fallback_lies_within_its_range)
{
    int keys_with_limits = 0;
    for_each_setting([&](const settings_key& key, const key_index& index) {
        if (!key.limits.any()) return;
        ++keys_with_limits;
        const std::string name = settings_key_text(key, index);
        // A fallback outside the range would turn a repair into another refused value.
        EXPECT_TRUE(key.limits.accepts(key.limits.below)) << name;
        EXPECT_TRUE(key.limits.accepts(key.limits.above)) << name;
        EXPECT_TRUE(key.limits.accepts(number_at(key, index))) << name << " default " << number_at(key, index);
        // Compares addresses, so an equal copy of the limits or another key's entry fails.
        EXPECT_EQ(key_limits_of(key.locate(index)), &key.limits) << name;
    });
    // Fails when the walk met no key with limits and so checked nothing.
    EXPECT_GT(keys_with_limits, 0);
}

// Access goes through functions because the fields differ in type and owner; signed ones are cast,
// so values are compared as uint32_t.
struct limit_case {
    const char* what;
    api_handler_fn setter;
    api_params extra;      // the other parameters the setter needs with it
    const char* param;
    std::function<uint32_t()> read;             // the stored value, as the records hold it
    std::function<void(uint32_t)> write;        // a value stored from elsewhere (a settings file)
    // The repair is not always the nearest bound: a port of 65500 becomes 5060 although 5070 is
    // accepted, while a service id of 70000 becomes 65535.
    uint32_t inside, outside, repaired;
};

TEST_F(key_limits_test, the_api_refuses_what_validation_repairs)
{
    stream_config& st = g_group_config[0].stream[0];
    group_config& g = g_group_config[0];
    system_config& sys = g_system_config;
    // Both bitrate cases use g.aenc_bitrate, but the codec sent along decides the range: codec 10
    // turns 510000 into 256000, codec 6 turns 20000 into 128000.
    const std::vector<limit_case> cases = {
        {"gop", api_set_output, {}, "venc_gop", [&]() -> uint32_t { return uint32_t(st.venc_gop); },
         [&](uint32_t v) { st.venc_gop = int32_t(v); }, 50, 0, 1},
        {"min qp", api_set_output, {}, "min_qp", [&]() -> uint32_t { return uint32_t(st.venc_min_qp); },
         [&](uint32_t v) { st.venc_min_qp = v; }, 20, 40, 5},
        {"gb28181 port", api_set_output, {}, "gb28181_local_port", [&]() -> uint32_t { return uint32_t(g.gb28181_local_port); },
         [&](uint32_t v) { g.gb28181_local_port = int32_t(v); }, 5070, 65500, 5060},
        {"ts service id", api_set_output, {}, "ts_service_id", [&]() -> uint32_t { return uint32_t(st.venc_ts_service_id); },
         [&](uint32_t v) { st.venc_ts_service_id = v; }, 7, 70000, 65535},
        {"capture rate", api_set_input, {}, "vi_cap_framerate", [&]() -> uint32_t { return g.vi_cap_framerate; },
         [&](uint32_t v) { g.vi_cap_framerate = v; }, 50, 0, 60},
        {"csc", api_set_adv, {}, "csc_hue", [&]() -> uint32_t { return sys.csc_hue; }, [&](uint32_t v) { sys.csc_hue = v; }, 60, 101,
         50},
        {"drop threshold", api_set_adv, {}, "net_packet_drop_threshold", [&]() -> uint32_t { return sys.net_packet_drop_threshold; },
         [&](uint32_t v) { sys.net_packet_drop_threshold = v; }, 800, 49, 50},
        {"Opus bitrate", api_set_output, {{"aenc_codec", "10"}}, "aenc_bitrate",
         [&]() -> uint32_t { return g.aenc_bitrate; }, [&](uint32_t v) { g.aenc_bitrate = v; }, 96000, 510000, 256000},
        {"ts muxrate", api_set_output, {}, "ts_muxrate", [&]() -> uint32_t { return st.venc_ts_muxrate; },
         [&](uint32_t v) { st.venc_ts_muxrate = v; }, 8000, 2000000, 120000},
        {"srt bandwidth", api_set_output, {}, "srt_max_bandwidth", [&]() -> uint32_t { return st.venc_srt_max_bandwidth; },
         [&](uint32_t v) { st.venc_srt_max_bandwidth = v; }, 5000000, 200000000, 125000000},
        {"frame rate", api_set_output, {}, "venc_framerate", [&]() -> uint32_t { return st.venc_prefer_framerate; },
         [&](uint32_t v) { st.venc_prefer_framerate = v; }, 25, 0, 30},
        {"MP2 bitrate", api_set_output, {{"aenc_codec", "6"}}, "aenc_bitrate", [&]() -> uint32_t { return g.aenc_bitrate; },
         [&](uint32_t v) { g.aenc_bitrate = v; }, 192000, 20000, 128000},
    };
    sys.csc_enable = 1;
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        api_params params = c.extra;
        params.push_back({c.param, std::to_string(c.outside)});
        // Read afresh, since the cases run on the same records without a reset and a field may
        // hold what an earlier case left.
        const uint32_t before = c.read();
        call(c.setter, params);
        EXPECT_EQ(c.read(), before) << "refused by the API";

        // Starts again from extra; appending to the old list would send the parameter twice, with
        // the refused value first.
        params = c.extra;
        params.push_back({c.param, std::to_string(c.inside)});
        call(c.setter, params);
        EXPECT_EQ(c.read(), c.inside) << "taken by the API";
        // A value the API takes must pass validation unchanged, or the two would disagree on the
        // range.
        validate_config();
        EXPECT_EQ(c.read(), c.inside) << "kept by validation";

        // Bypasses the setter, which would refuse it: for gop, 0 goes straight into the field and
        // validation must make it 1.
        c.write(c.outside);
        validate_config();
        EXPECT_EQ(c.read(), c.repaired) << "repaired by validation";
    }
}

} // namespace
