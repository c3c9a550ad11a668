// The fMP4 fragment splitter: cuts an ISO BMFF byte stream per stream into its
// init segment and moof+mdat fragments. No output of the unit produces fMP4, so
// only its resets are called.
#pragma once

#include <cstdint>

#include "outputs/fmp4_unit_kind.h"

// Always 0; ids of 16 and above ignored. The units go to on_fmp4_data.
int fmp4_splitter_write(int stream, const uint8_t* data, int length);
void fmp4_splitter_reset_all();
void fmp4_splitter_reset_group(int group);
void fmp4_splitter_reset_one(int stream);

