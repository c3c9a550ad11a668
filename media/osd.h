// The overlay manager: up to four overlays in each of the sixteen streams (text,
// scrolling text, date and time, bitmap logos), rendered into ARGB8888 pictures
// that the media platform's regions draw into every encoded picture. Rendering
// and refresh run on the main thread; channel 0's units are the refresh clock.
#pragma once

#include "media/osd_bitmap.h"

#include <ctime>

// Overlay kinds of osd_config::type; any other value is a bitmap file.
constexpr int osd_type_text = 0;
constexpr int osd_type_scroll = 10;
constexpr int osd_type_time = 11;
// Spaces after a scrolling text, so that the line runs out before it starts again.
constexpr int osd_scroll_gap = 40;

// The state of one overlay slot; 64 of them, indexed 16g + 4s + slot.
struct osd_item {
    int group = -1;
    int stream = -1;
    int slot = -1;
    bool has_region = false; // a region was asked for since the last reset
    osd_bitmap bitmap;       // premultiplied by the slot's alpha; even width and height
    time_t last_second = 0;  // of the last date/time render; 0 = none
    int scroll_pos = 0;
};

// Flags every overlay region for re-creation at the next parameter-set unit of
// channel 0; any thread may call it.
void osd_invalidate();
// Creates the regions when they are not created (after the media system starts).
void osd_enable();
// Destroys the regions (before the media system stops).
void osd_disable();
// At every parameter-set unit of channel 0: re-creates the regions when flagged,
// and hands the bitmaps to their regions once after a creation.
void osd_apply_bitmaps();
// At every video unit of channel 0: moves scrolling text and redraws the clock.
void osd_refresh_dynamic();

void osd_create_regions();
void osd_destroy_regions();
// Renders one slot into item and asks for its region; indices above 3 do nothing.
void osd_render_item(osd_item& item, int g, int s, int slot);
// Gives back one slot's region and resets its item.
void osd_destroy_item(int g, int s, int slot);
// A date/time item re-rendered when the second changed: 1 with out sharing the
// item's bitmap, 0 when there is nothing to do.
int osd_render_time(int index, osd_bitmap& out);
// The next window of a scrolling item: 1 with out holding it, 0 when there is
// nothing to show.
int osd_scroll_window(int index, osd_bitmap& out, int step);

// A copy of the item at 16g + 4s + slot (for status and tests).
osd_item osd_item_at(int index);
