// The HLS segment aggregator: gathers the HLS output's MPEG-TS bytes per stream
// and, when the output's slot cuts, hands the gathered bytes on as one segment
// carrying its duration and sequence number.
#pragma once

#include <cstdint>

// With data: appends the bytes to the stream's segment. With null data: cuts the
// segment, length being its duration in ms. Always 0; ids of 16 and above ignored.
int ts_chunker_write(int stream, const uint8_t* data, int length);
// Empty the segment rings (the sequence numbers go on).
void ts_chunker_reset_all();
void ts_chunker_reset_group(int group);
