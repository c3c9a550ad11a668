// Settings validation: brings every setting into the ranges the pipeline and outputs
// can use and derives the encoder words from the stored preferences (validate_config,
// declared with the records). Passes from several threads are serialised.
#pragma once

#include <cstdint>
#include <string>

struct stream_config;

// The video bitrate (kbit/s) that leaves room for the audio in a fixed transport
// rate: muxrate (kbit/s) * 10 / factor (tenths) minus the audio (bit/s). Computed
// without wrapping; a transport share that the audio fills alone gives 1 kbit/s.
uint32_t video_bitrate_for_muxrate(uint32_t muxrate_kbps, uint32_t factor_tenths, uint32_t audio_bps);

// A request set the stream's output switch named field itself: the MJPEG rule no
// longer holds it (a switch set on while the stream is MJPEG is held again, one set
// off stays off when the stream leaves MJPEG).
void release_mjpeg_hold(stream_config& st, const std::string& field);
