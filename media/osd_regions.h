// The overlay regions of the media platform, one per (input group, stream, slot):
// created and attached to the processing channel that feeds the stream's encoder,
// given pictures, detached and destroyed.
#pragma once

#include <cstdint>

// Creates region 16(3 - g) + 4s + slot of width x height (clipped to the stream's
// encoded size, rounded down to even) at (x, y) rounded down to even, and attaches
// it; 0, or -1 after a message.
int RgnCreate(int g, int s, int slot, int width, int height, int alpha, int layer, int x, int y);
// Detaches and destroys the region; 0, or -1.
int RgnDestroy(int g, int s, int slot);
// Hands a picture to the region (the platform copies it); 0, also when the region
// does not exist, or -1 after a message.
int RgnSetBitMap(int g, int s, int slot, int width, int height, const void* pixels);
