// The FLV tag splitter of the HTTP-FLV outputs: takes the FLV muxer's bytes per
// stream, cuts them into whole tags and hands on one header block (file header
// and header tags, for late-joining clients) and then each tag with its flag.
#pragma once

#include <cstddef>
#include <cstdint>

// Flags of the units handed on.
enum flv_unit_flag { flv_unit_video = 0, flv_unit_key_video = 1, flv_unit_other = 2, flv_unit_header = 3 };

// The write sink of the HTTP-FLV output; always 0. Ids of 16 and above are ignored.
int flv_splitter_write(int stream, const uint8_t* data, int length);
void flv_splitter_reset_all();
void flv_splitter_reset_group(int group);
// Empties the stream's ring and header state: the next bytes start a new FLV file.
void flv_splitter_reset_one(int stream);

// The time stamp (ms, with its extension byte) of the FLV tag at data; 0 when
// fewer than a tag header's 11 bytes are given.
uint32_t flv_tag_time(const uint8_t* data, size_t length);
// Gives every whole tag of a run of tags (each with its PreviousTagSize) the time
// stamp time; a cut tag at the end is left as it is.
void flv_restamp_tags(uint8_t* data, size_t length, uint32_t time);
