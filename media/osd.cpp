#include "media/osd.h"

#include "core/settings.h"
#include "core/system_clock.h"
#include "media/bmp_file.h"
#include "media/osd_regions.h"
#include "media/osd_text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int item_count = 64;

int item_index(int g, int s, int slot) { return 16 * g + 4 * s + slot; }

// The 64 items; every item that holds a region gives it back at process exit.
struct osd_items {
    osd_item item[item_count];
    ~osd_items()
    {
        for (osd_item& it : item)
            if (it.has_region)
                RgnDestroy(it.group, it.stream, it.slot);
    }
};

// Guards the items and osd_bitmaps_applied: the main thread renders and refreshes,
// tests and status read.
std::mutex& items_mutex()
{
    static std::mutex mutex;
    return mutex;
}

osd_items& items()
{
    static osd_items all;
    return all;
}

// 1 while the regions of the current settings exist; 0 asks for re-creation.
std::atomic<int> osd_regions_created{0};
// 1 once every item's bitmap went to its region after the last creation.
int osd_bitmaps_applied = 0;

// The settings of a slot, copied under the settings guard (the web thread writes
// the text fields in place).
osd_config slot_settings(int g, int s, int slot)
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    return g_group_config[g].stream[s].osd[slot];
}

bool stream_refreshed(int g, int s)
{
    const stream_config& st = g_group_config[g].stream[s];
    return st.venc_enable.load() != 0 && st.no_use.load() == 0;
}

// The first step of a render and the whole of a destroy: the region goes back and
// the item forgets its picture.
void reset_item(osd_item& item)
{
    if (!item.has_region)
        return;
    item.bitmap = osd_bitmap();
    RgnDestroy(item.group, item.stream, item.slot);
    item.has_region = false;
    item.last_second = 0;
    item.scroll_pos = 0;
}

// Copies a rendered picture into the item at an even size and applies the slot's
// alpha to every pixel. When the item's block cannot grow, the render is abandoned
// and the item is left empty (0 x 0).
void copy_into_item(osd_item& item, const osd_bitmap& rendered, int alpha)
{
    const int w = rendered.width, h = rendered.height;
    const int64_t even_w = (int64_t(w) + 1) / 2 * 2, even_h = (int64_t(h) + 1) / 2 * 2;
    orla::buffer& dst = *item.bitmap.pixels;
    if (even_w != item.bitmap.width || even_h != item.bitmap.height) {
        const int64_t bytes = osd_bitmap_bytes(even_w, even_h);
        if (bytes < 0 || !dst.reserve(uint32_t(bytes))) {
            (void)dst.reserve(0);
            item.bitmap.width = item.bitmap.height = 0;
            return;
        }
        item.bitmap.width = int(even_w);
        item.bitmap.height = int(even_h);
        if (bytes)
            memset(dst.data, 0, size_t(bytes));
    }
    const orla::buffer& src = *rendered.pixels;
    if (src.size == 0 || dst.size == 0 || int64_t(src.size) < osd_bitmap_bytes(w, h))
        return;
    const int W = item.bitmap.width;
    for (int r = 0; r < h && r < item.bitmap.height; ++r)
        memcpy(dst.data + size_t(r) * W * 4, src.data + size_t(r) * w * 4, size_t(std::min(w, W)) * 4);
    const uint32_t a = uint32_t(alpha < 0 ? 0 : alpha > 255 ? 255 : alpha);
    for (uint8_t* p = dst.data; p < dst.data + dst.size; p += 4) {
        if (p[3] == 0) {
            memset(p, 0, 4);
            continue;
        }
        for (int k = 0; k < 4; ++k)
            p[k] = uint8_t(p[k] * a / 255);
    }
}

// Renders a slot's content; rendered stays 0 x 0 when there is nothing to show or
// the render fails.
void render_content(const osd_config& cfg, osd_bitmap& rendered)
{
    switch (cfg.type) {
    case osd_type_text:
        if (!cfg.txt.empty())
            render_text(cfg.font_size, cfg.txt, rendered, cfg.color, cfg.bcolor, 0, "utf-8");
        break;
    case osd_type_scroll:
        if (!cfg.txt.empty())
            render_text(cfg.font_size, cfg.txt + std::string(osd_scroll_gap, ' '), rendered, cfg.color, cfg.bcolor,
                        0, "utf-8");
        break;
    case osd_type_time:
        render_text(cfg.font_size, local_time_string(), rendered, cfg.color, cfg.bcolor, 0, "gbk");
        break;
    default:
        if (!cfg.bmp.empty())
            osd_load_bmp(rendered, cfg.bmp);
        break;
    }
}

void render_item_locked(osd_item& item, int g, int s, int slot)
{
    if (g < 0 || g > 3 || s < 0 || s > 3 || slot < 0 || slot > 3)
        return;
    reset_item(item);
    item.group = g;
    item.stream = s;
    item.slot = slot;
    const osd_config cfg = slot_settings(g, s, slot);
    if (!cfg.enable)
        return;
    osd_bitmap rendered;
    render_content(cfg, rendered);
    copy_into_item(item, rendered, cfg.alpha);
    RgnCreate(g, s, slot, item.bitmap.width, item.bitmap.height, cfg.alpha, 0, cfg.type == osd_type_scroll ? 0 : cfg.x,
              cfg.y);
    item.has_region = true;
}

void destroy_item_locked(int g, int s, int slot)
{
    if (g < 0 || g > 3 || s < 0 || s > 3 || slot < 0 || slot > 3)
        return;
    osd_item& item = items().item[item_index(g, s, slot)];
    if (!item.has_region)
        return;
    reset_item(item);
    item.group = item.stream = item.slot = -1;
}

void create_regions_locked()
{
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s)
            for (int slot = 0; slot < 4; ++slot)
                render_item_locked(items().item[item_index(g, s, slot)], g, s, slot);
}

void destroy_regions_locked()
{
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s)
            for (int slot = 0; slot < 4; ++slot)
                destroy_item_locked(g, s, slot);
}

int render_time_locked(int index, osd_bitmap& out)
{
    if (index < 0 || index >= item_count)
        return 0;
    osd_item& item = items().item[index];
    const time_t now = time(nullptr);
    if (now == item.last_second)
        return 0;
    item.last_second = now;
    const osd_config cfg = slot_settings(index / 16, index / 4 % 4, index % 4);
    osd_bitmap rendered;
    render_text(cfg.font_size, local_time_string(), rendered, cfg.color, cfg.bcolor, 0, "gbk");
    copy_into_item(item, rendered, cfg.alpha);
    out = item.bitmap;
    return 1;
}

int scroll_window_locked(int index, osd_bitmap& out, int step)
{
    if (index < 0 || index >= item_count)
        return 0;
    osd_item& item = items().item[index];
    const orla::buffer& src = *item.bitmap.pixels;
    if (src.size == 0 || item.group < 0 || item.stream < 0)
        return 0;
    const int W = item.bitmap.width, H = item.bitmap.height;
    const int P = int(std::min<uint32_t>(g_group_config[item.group].stream[item.stream].venc_width.load(), 1u << 16));
    const int64_t bytes = osd_bitmap_bytes(P, H - 1);
    if (bytes <= 0 || !out.pixels->reserve(uint32_t(bytes)))
        return 0;
    memset(out.pixels->data, 0, size_t(bytes));
    out.width = P;
    out.height = H - 1;
    const int64_t pos = int64_t(item.scroll_pos) + step;
    item.scroll_pos = pos > W || pos < 0 ? 0 : int(pos);
    // Each window row is one run of the item's pixels, continuing into the next
    // item row; with H - 1 rows the last run ends inside the item.
    const int run = std::min(W, P);
    for (int i = 0; i < H - 1; ++i)
        memcpy(out.pixels->data + size_t(i) * P * 4, src.data + (size_t(i) * W + size_t(item.scroll_pos)) * 4,
               size_t(run) * 4);
    return 1;
}

} // namespace

void osd_invalidate()
{
    osd_regions_created.store(0);
}

void osd_enable()
{
    std::lock_guard<std::mutex> guard(items_mutex());
    if (osd_regions_created.exchange(1) == 1)
        return;
    create_regions_locked();
    osd_bitmaps_applied = 0;
}

void osd_disable()
{
    std::lock_guard<std::mutex> guard(items_mutex());
    if (osd_regions_created.exchange(0) == 0)
        return;
    destroy_regions_locked();
}

void osd_apply_bitmaps()
{
    std::lock_guard<std::mutex> guard(items_mutex());
    // A flag set by osd_invalidate after the exchange is seen at the next unit.
    if (osd_regions_created.exchange(1) != 1) {
        create_regions_locked();
        osd_bitmaps_applied = 0;
    } else if (osd_bitmaps_applied) {
        return;
    }
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s) {
            if (!stream_refreshed(g, s))
                continue;
            for (int slot = 0; slot < 4; ++slot) {
                if (!slot_settings(g, s, slot).enable)
                    continue;
                const osd_item& item = items().item[item_index(g, s, slot)];
                RgnSetBitMap(g, s, slot, item.bitmap.width, item.bitmap.height, item.bitmap.pixels->data);
            }
        }
    osd_bitmaps_applied = 1;
}

void osd_refresh_dynamic()
{
    // The slots' switches, kinds and steps, copied at once under the settings guard.
    struct dynamic_slot {
        int32_t enable, type, x;
    } slots[item_count];
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        for (int i = 0; i < item_count; ++i) {
            const osd_config& cfg = g_group_config[i / 16].stream[i / 4 % 4].osd[i % 4];
            slots[i] = {cfg.enable, cfg.type, cfg.x};
        }
    }
    std::lock_guard<std::mutex> guard(items_mutex());
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s) {
            if (!stream_refreshed(g, s))
                continue;
            for (int slot = 0; slot < 4; ++slot) {
                const int index = item_index(g, s, slot);
                const dynamic_slot& d = slots[index];
                if (!d.enable || (d.type != osd_type_scroll && d.type != osd_type_time))
                    continue;
                osd_bitmap out;
                const int shown = d.type == osd_type_scroll ? scroll_window_locked(index, out, d.x == 0 ? 1 : d.x)
                                                            : render_time_locked(index, out);
                if (shown == 1)
                    RgnSetBitMap(g, s, slot, out.width, out.height, out.pixels->data);
            }
        }
}

void osd_create_regions()
{
    std::lock_guard<std::mutex> guard(items_mutex());
    create_regions_locked();
}

void osd_destroy_regions()
{
    std::lock_guard<std::mutex> guard(items_mutex());
    destroy_regions_locked();
}

void osd_render_item(osd_item& item, int g, int s, int slot)
{
    std::lock_guard<std::mutex> guard(items_mutex());
    render_item_locked(item, g, s, slot);
}

void osd_destroy_item(int g, int s, int slot)
{
    std::lock_guard<std::mutex> guard(items_mutex());
    destroy_item_locked(g, s, slot);
}

int osd_render_time(int index, osd_bitmap& out)
{
    std::lock_guard<std::mutex> guard(items_mutex());
    return render_time_locked(index, out);
}

int osd_scroll_window(int index, osd_bitmap& out, int step)
{
    std::lock_guard<std::mutex> guard(items_mutex());
    return scroll_window_locked(index, out, step);
}

osd_item osd_item_at(int index)
{
    std::lock_guard<std::mutex> guard(items_mutex());
    osd_item copy;
    if (index < 0 || index >= item_count)
        return copy;
    copy = items().item[index];
    // A copy of its own: the main thread keeps writing the item's block.
    copy.bitmap.pixels = std::make_shared<orla::buffer>();
    const orla::buffer& src = *items().item[index].bitmap.pixels;
    if (!copy.bitmap.pixels->assign(src.data, src.size)) {
        copy.bitmap.width = copy.bitmap.height = 0;
    }
    return copy;
}
