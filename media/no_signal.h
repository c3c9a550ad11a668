// The no-signal picture: while an input has no usable signal its capture channel
// shows a replacement (the picture of "nosig.yuv" or a plain colour alternating
// between two settings) in place of the captured one, so encoders keep running.
#pragma once

int load_nosignal_picture();
void free_nosignal_picture();
int set_nosignal_picture(int group);
int set_nosignal_color(int group, unsigned colour);
void show_nosignal_picture(int group);
void hide_nosignal_picture(int group);

// The picture file in the working directory: 1280 x 720 planar YUV 4:2:0.
constexpr int nosignal_width = 1280;
constexpr int nosignal_height = 720;
extern const char* const nosignal_file;
