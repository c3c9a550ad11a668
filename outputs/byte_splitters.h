// The per-stream byte-stream splitters behind the outputs: FLV tags for HTTP-FLV,
// MPEG-TS segments for HLS and fMP4 fragments.
#pragma once

#include "outputs/flv_splitter.h"
#include "outputs/fmp4_splitter.h"
#include "outputs/ts_chunker.h"
