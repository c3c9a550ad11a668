/*
 * Defines reset functions for all groups or for one, with empty bodies, so calling them changes no
 * state.
 */
#include "outputs/byte_splitters.h"

void flv_splitter_reset_all() {}
void fmp4_splitter_reset_all() {}
void ts_chunker_reset_all() {}
void flv_splitter_reset_group(int) {}
void fmp4_splitter_reset_group(int) {}
void ts_chunker_reset_group(int) {}
