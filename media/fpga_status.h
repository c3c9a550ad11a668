// The FPGA board variant's input reports: text on the status serial link, one
// report per "#" ("0,1920*1080P60,#": group, width, "*", height, P/I/B, frame rate).
// A changed format is stored in the group's settings and the group is rebuilt.
#pragma once

#include <cstdint>

class circular_buffer;

// Kinds of a report's picture letter.
enum fpga_picture_kind { fpga_progressive = 0, fpga_interlaced = 1, fpga_doubled_height = 2 };

// One byte of the status link: collected until "#", which parses what came before.
void fpga_status_feed(uint8_t byte);
// Takes every byte collected in ring and applies the first report among them.
void fpga_status_parse(circular_buffer& ring);
// Applies one report: a zero value marks the group as without signal; a new
// format is stored and the group's rebuild requested.
void fpga_status_apply(int group, uint32_t width, uint32_t height, uint32_t fps, int kind);
