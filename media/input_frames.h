// The four per-input frame counters: the audio path advances its group's counter
// with every captured frame, every pipeline build zeroes them, and the one-second
// timer reads them to tell a live input from a stalled one.
#pragma once

#include <cstdint>

void count_input_frame(int group);
void reset_input_frame_counts();
uint32_t input_frame_count(int group);
