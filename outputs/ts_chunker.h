// The HLS segment aggregator: gathers the HLS output's MPEG-TS bytes per stream
// and, when the output's slot cuts, hands the gathered bytes on as one segment
// carrying its duration (aux[0], ms), sequence number (pts), whether it starts
// a new muxer's stream (aux[1]) and the playlist's target duration in seconds
// (aux[2], given by the cut; 0 when none).
#pragma once

#include <cstdint>

// With data: appends the bytes to the stream's segment. With null data: cuts the
// segment, length being its duration in ms. Always 0; ids of 16 and above ignored.
int ts_chunker_write(int stream, const uint8_t* data, int length);
// The stream's next segment is the first of a new muxer: it is handed on marked
// (aux[1] = 1) so that the playlist puts a discontinuity before it. Not for the
// stream's first muxer since the program started. Bytes still gathered from an
// earlier muxer are dropped.
void ts_chunker_mark_discontinuity(int stream);
// Cuts the stream's segment: duration_ms its real duration, target_s the target
// duration that its maker keeps the stream's segments within. Ids of 16 and above
// ignored.
void ts_chunker_cut(int stream, uint32_t duration_ms, uint32_t target_s);
// The target duration for segments cut at the first key picture at or after
// split_s seconds, with a GOP of gop_frames at fps: the longest such segment
// rounded up, and a second to spare for key pictures that come late.
uint32_t hls_target_duration_s(uint32_t split_s, uint32_t gop_frames, uint32_t fps);
// Empty the segment rings (the sequence numbers go on).
void ts_chunker_reset_all();
void ts_chunker_reset_group(int group);
