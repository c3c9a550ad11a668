#include "media/osd.h"

// Stand-in until the overlay manager is built: draws nothing.
void osd_invalidate() {}
void osd_enable() {}
void osd_disable() {}
void osd_apply_bitmaps() {}
void osd_refresh_dynamic() {}
