#include "media/osd.h"

void osd_invalidate() {}
