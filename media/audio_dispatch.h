// The audio road of the stream pump: takes a captured PCM frame out of the media
// platform, applies gain and feeds G.711 and the channel pairing, whose encoders
// hand every encoded audio frame on through media/audio_emit.h.
#pragma once

#include "core/media_words.h"
#include "media/audio_emit.h"

#include <cstdint>

namespace orla { class shared_buffer; }

// Called by the pump when PCM channel `channel`'s descriptor is readable; returns
// the platform's release result, 0 after a failed take.
int SaveAudioStream(int channel);
// Copies one PCM frame into a packet and runs process_audio_frame on it.
int wrap_audio_frame(int channel, const uint8_t* data, int length, uint64_t pts);
int process_audio_frame(orla::shared_buffer& frame);
