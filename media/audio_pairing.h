// Between PCM capture and the audio encoders: pairing of a group's left and right
// blocks by time stamp. The encoders' rate converter and time-stamp tracker are
// media/rate_converter.h and media/timestamp_tracker.h.
#pragma once

#include "media/rate_converter.h"
#include "media/timestamp_tracker.h"

#include <cstdint>

namespace orla { class shared_buffer; }

// Hands completed pairs of PCM blocks of channels 0-7 to push_audio_pair.
void pair_audio_channels(const orla::shared_buffer& block);

// For tests: sees each pair just before push_audio_pair; and empties the lists.
typedef void (*audio_pair_observer)(int group, const orla::shared_buffer& left, const orla::shared_buffer& right);
void set_audio_pair_observer(audio_pair_observer observer);
void reset_audio_pairing();
