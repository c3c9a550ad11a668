// The overlay regions drawn into every stream: text, scrolling text, date and
// time and bitmap logos.
#pragma once

// Flags every overlay region for re-creation at the next refresh.
void osd_invalidate();
