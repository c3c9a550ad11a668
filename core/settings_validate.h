// Settings validation: brings every setting into the ranges the pipeline and outputs
// can use and derives the encoder words from the stored preferences (validate_config,
// declared with the records). Passes from several threads are serialised.
#pragma once

#include <cstdint>

// The video bitrate (kbit/s) that leaves room for the audio in a fixed transport
// rate: muxrate (kbit/s) * 10 / factor (tenths) minus the audio (bit/s). Computed
// without wrapping; a transport share that the audio fills alone gives 1 kbit/s.
uint32_t video_bitrate_for_muxrate(uint32_t muxrate_kbps, uint32_t factor_tenths, uint32_t audio_bps);
