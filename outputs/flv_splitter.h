// The FLV tag splitter of the HTTP-FLV outputs: takes the FLV muxer's bytes per
// stream, cuts them into whole tags and hands on one header block (file header
// and header tags, for late-joining clients) and then each tag with its flag.
#pragma once

#include <cstdint>

// Flags of the units handed on.
enum flv_unit_flag { flv_unit_video = 0, flv_unit_key_video = 1, flv_unit_other = 2, flv_unit_header = 3 };

// The write sink of the HTTP-FLV output; always 0. Ids of 16 and above are ignored.
int flv_splitter_write(int stream, const uint8_t* data, int length);
void flv_splitter_reset_all();
void flv_splitter_reset_group(int group);
// Empties the stream's ring and header state: the next bytes start a new FLV file.
void flv_splitter_reset_one(int stream);
