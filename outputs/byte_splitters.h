// Per-stream byte-stream splitters: FLV tags for HTTP-FLV, fMP4 fragments, and
// MPEG-TS segments for HLS.
#pragma once

void flv_splitter_reset_all();
void fmp4_splitter_reset_all();
void ts_chunker_reset_all();
void flv_splitter_reset_group(int group);
void fmp4_splitter_reset_group(int group);
void ts_chunker_reset_group(int group);
