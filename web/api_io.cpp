/*
 * Answers the web requests that show an input, a stream or an overlay, and those that change an
 * input or an overlay. The getters turn the request's indexes into an XML view. The setters store
 * the parameters through the route's key table, then validate, save and trigger the rebuild, in
 * that order, before replying. An input change restarts the pipeline, whereas an overlay change
 * only invalidates the overlay.
 */
#include "web/api_io.h"

#include "core/settings.h"
#include "core/settings_xml.h"
#include "web/api_actions.h"
#include "web/api_store.h"

#include <cstdio>
#include <mutex>

namespace {

const char* const osd_route = "/set_osd";

} // namespace

bool api_get_input(const api_request& request, api_reply& reply)
{
    api_reply_view(reply, "input", [&](xml_stream& xml) { config_xml_input(xml, api_index(request.params, "input")); });
    return true;
}

bool api_set_input(const api_request& request, api_reply& reply)
{
    const int g = api_index(request.params, "input");
    store_keys("/set_input", request.params, key_index{g, 0, 0}, [](const api_key&) { return true; });
    // Runs before the save, so that the configuration is saved as validation leaves it.
    api_actions().validate_config();
    api_actions().save_config();
    api_actions().pipeline_restart();
    api_reply_text(reply, "succeed");
    return true;
}

bool api_get_output(const api_request& request, api_reply& reply)
{
    api_reply_view(reply, "output", [&](xml_stream& xml) {
        config_xml_stream(xml, api_index(request.params, "input"), api_index(request.params, "output"));
    });
    return true;
}

bool api_get_osd(const api_request& request, api_reply& reply)
{
    api_reply_view(reply, "osd", [&](xml_stream& xml) {
        config_xml_osd(xml, api_index(request.params, "input"), api_index(request.params, "enc_chn"), api_index(request.params, "osd_chn"));
    });
    return true;
}

bool api_set_osd(const api_request& request, api_reply& reply)
{
    // The bitmap setting names a file in the unit's logo folder, never a path.
    if (refuse_bad_texts(request.params, route_texts(osd_route), reply)) return true;
    const std::string* bmp = api_find(request.params, "bmp");
    // Checked before anything is stored, so a refused name leaves the other parameters of the
    // request unapplied as well.
    if (bmp && !text_form_ok(text_kind::file_name, *bmp)) {
        api_reply_text(reply, "failed: bmp is not a file name");
        return true;
    }
    const key_index index{api_index(request.params, "input"), api_index(request.params, "enc_chn"),
                          api_index(request.params, "osd_chn")};
    osd_config& osd = g_group_config[index.g].stream[index.s].osd[index.o];
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        // Keys flagged api_adjusts are skipped here, so that their raw values are not stored ahead
        // of the adjustments below.
        store_keys(osd_route, request.params, index, [](const api_key& key) { return !(key.flags & api_adjusts); });
        // The place, opacity, size and colour are brought into shape rather than refused.
        int32_t value;
        if (api_int(request.params, "x", value)) osd.x = value < 0 ? 0 : value;
        if (api_int(request.params, "y", value)) osd.y = value < 0 ? 0 : value;
        // Below range falls back to 200 and above it is capped: -1 gives 200, 300 gives 255.
        if (api_int(request.params, "alpha", value)) osd.alpha = value < 0 ? 200 : value > 255 ? 255 : value;
        // Too small is raised to the minimum, but too large falls back to 72 instead of the limit:
        // 5 gives 8, 300 stays, 301 gives 72.
        if (api_int(request.params, "font_size", value)) osd.font_size = value < 8 ? 8 : value > 300 ? 72 : value;
        uint32_t color;
        // 0xF1F1F1 is the regions' transparent key: such a text would vanish.
        if (api_uint(request.params, "color", color)) osd.color = color == 0xF1F1F1 ? 0xF2F2F2 : color;
        if (const std::string* txt = api_find(request.params, "txt")) printf("txt:%s\n", txt->c_str());
    }
    api_actions().validate_config();
    api_actions().save_config();
    api_actions().osd_invalidate();
    api_reply_text(reply, "succeed");
    return true;
}
