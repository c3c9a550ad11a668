#include "web/api_io.h"

#include "core/settings.h"
#include "core/settings_xml.h"
#include "web/api_actions.h"
#include "web/api_store.h"

#include <cstdio>
#include <mutex>

bool api_get_input(const api_request& request, api_reply& reply)
{
    api_reply_view(reply, "input", [&](xml_stream& xml) { config_xml_input(xml, api_index(request.params, "input")); });
    return true;
}

bool api_set_input(const api_request& request, api_reply& reply)
{
    group_config& group = g_group_config[api_index(request.params, "input")];
    store_int(request.params, "ai_samplerate", group.ai_samplerate);
    store_int(request.params, "vi_cap_width", group.vi_cap_width);
    store_int(request.params, "vi_cap_height", group.vi_cap_height);
    store_int(request.params, "vi_cap_framerate", group.vi_cap_framerate);
    store_int(request.params, "vi_cap_interlaced", group.vi_cap_interlaced);
    store_uint(request.params, "rotate", group.vi_rotate);
    store_uint(request.params, "flip_mirror", group.vi_flip_mirror);
    store_uint(request.params, "crop_enable", group.vi_crop_enable);
    store_uint(request.params, "crop_x", group.vi_crop_x);
    store_uint(request.params, "crop_y", group.vi_crop_y);
    store_uint(request.params, "crop_width", group.vi_crop_width);
    store_uint(request.params, "crop_height", group.vi_crop_height);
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
    if (refuse_bad_texts(request.params, {{"txt", text_kind::free_text}, {"bmp", text_kind::file_name}}, reply)) return true;
    const std::string* bmp = api_find(request.params, "bmp");
    if (bmp && !text_form_ok(text_kind::file_name, *bmp)) {
        api_reply_text(reply, "failed: bmp is not a file name");
        return true;
    }
    const int g = api_index(request.params, "input");
    osd_config& osd = g_group_config[g].stream[api_index(request.params, "enc_chn")].osd[api_index(request.params, "osd_chn")];
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        store_int_flag(request.params, "enable", osd.enable);
        store_int(request.params, "type", osd.type);
        int32_t value;
        if (api_int(request.params, "x", value)) osd.x = value < 0 ? 0 : value;
        if (api_int(request.params, "y", value)) osd.y = value < 0 ? 0 : value;
        if (api_int(request.params, "alpha", value)) osd.alpha = value < 0 ? 200 : value > 255 ? 255 : value;
        if (api_int(request.params, "font_size", value)) osd.font_size = value < 8 ? 8 : value > 300 ? 72 : value;
        uint32_t color;
        // 0xF1F1F1 is the regions' transparent key: such a text would vanish.
        if (api_uint(request.params, "color", color)) osd.color = color == 0xF1F1F1 ? 0xF2F2F2 : color;
        store_uint(request.params, "bcolor", osd.bcolor);
        if (const std::string* txt = api_find(request.params, "txt")) {
            assign_text(osd.txt, *txt);
            printf("txt:%s\n", txt->c_str());
        }
        if (bmp) assign_text(osd.bmp, *bmp);
    }
    api_actions().validate_config();
    api_actions().save_config();
    api_actions().osd_invalidate();
    api_reply_text(reply, "succeed");
    return true;
}
