#include "web/api_io.h"

#include "core/settings.h"
#include "core/settings_xml.h"
#include "web/api_actions.h"
#include "web/api_store.h"

#include <cstdio>
#include <mutex>

bool api_get_input(API_HANDLER_ARGS)
{
    api_reply_view(reply, "input", [&](xml_stream& xml) { config_xml_input(xml, api_index(params, "input")); });
    return true;
}

bool api_set_input(API_HANDLER_ARGS)
{
    group_config& group = g_group_config[api_index(params, "input")];
    store_int(params, "ai_samplerate", group.ai_samplerate, 8000, 48000);
    store_int(params, "vi_cap_width", group.vi_cap_width, 320, 1920);
    store_int(params, "vi_cap_height", group.vi_cap_height, 240, 1200);
    store_int(params, "vi_cap_framerate", group.vi_cap_framerate, 1, 60);
    store_int(params, "vi_cap_interlaced", group.vi_cap_interlaced, 0, 1);
    store_uint(params, "rotate", group.vi_rotate, 0, 3);
    store_uint(params, "flip_mirror", group.vi_flip_mirror, 0, 3);
    store_uint(params, "crop_enable", group.vi_crop_enable, 0, 1);
    store_uint(params, "crop_x", group.vi_crop_x, 0, 4096);
    store_uint(params, "crop_y", group.vi_crop_y, 0, 4096);
    store_uint(params, "crop_width", group.vi_crop_width, 0, 4096);
    store_uint(params, "crop_height", group.vi_crop_height, 0, 4096);
    api_actions().validate_config();
    api_actions().save_config();
    api_actions().pipeline_restart();
    api_reply_text(reply, "succeed");
    return true;
}

bool api_get_output(API_HANDLER_ARGS)
{
    api_reply_view(reply, "output", [&](xml_stream& xml) {
        config_xml_stream(xml, api_index(params, "input"), api_index(params, "output"));
    });
    return true;
}

bool api_get_osd(API_HANDLER_ARGS)
{
    api_reply_view(reply, "osd", [&](xml_stream& xml) {
        config_xml_osd(xml, api_index(params, "input"), api_index(params, "enc_chn"), api_index(params, "osd_chn"));
    });
    return true;
}

bool api_set_osd(API_HANDLER_ARGS)
{
    // The bitmap setting names a file in the unit's logo folder, never a path.
    if (refuse_bad_texts(params, {{"txt", text_kind::free_text}, {"bmp", text_kind::file_name}}, reply)) return true;
    const std::string* bmp = api_find(params, "bmp");
    if (bmp && !text_form_ok(text_kind::file_name, *bmp)) {
        api_reply_text(reply, "failed: bmp is not a file name");
        return true;
    }
    const int g = api_index(params, "input");
    osd_config& osd = g_group_config[g].stream[api_index(params, "enc_chn")].osd[api_index(params, "osd_chn")];
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        store_int_flag(params, "enable", osd.enable);
        store_int(params, "type", osd.type);
        int32_t value;
        if (api_int(params, "x", value)) osd.x = value < 0 ? 0 : value;
        if (api_int(params, "y", value)) osd.y = value < 0 ? 0 : value;
        if (api_int(params, "alpha", value)) osd.alpha = value < 0 ? 200 : value > 255 ? 255 : value;
        if (api_int(params, "font_size", value)) osd.font_size = value < 8 ? 8 : value > 300 ? 72 : value;
        uint32_t color;
        // 0xF1F1F1 is the regions' transparent key: such a text would vanish.
        if (api_uint(params, "color", color)) osd.color = color == 0xF1F1F1 ? 0xF2F2F2 : color;
        store_uint(params, "bcolor", osd.bcolor);
        if (const std::string* txt = api_find(params, "txt")) {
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
