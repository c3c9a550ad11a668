// The overlay regions drawn into every stream: text, scrolling text, date and
// time and bitmap logos.
#pragma once

// Flags every overlay region for re-creation at the next refresh.
void osd_invalidate();
// Creates the regions when they are not created (after the media system starts).
void osd_enable();
// Destroys the regions (before the media system stops).
void osd_disable();
// At every parameter-set unit of channel 0: hands the bitmaps to their regions.
void osd_apply_bitmaps();
// At every video unit of channel 0: moves scrolling text and redraws the clock.
void osd_refresh_dynamic();
