// Where a live stream's reader that lost data can go on, per format: the units at
// which a player picks the stream up again without a broken picture.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether a 188-byte TS packet starts a PES, at a random access point when
// random_access is set; unless audio_only, of a video stream (stream ids 0xE0-0xEF).
bool ts_packet_starts(const uint8_t* packet, bool random_access, bool audio_only);

// The offset in a chunk of whole 188-byte TS packets of the first packet that
// starts a video PES at a random access point (a key frame: payload unit start
// and random_access_indicator); with audio_only, of the first packet that starts
// any PES at a random access point. length when the chunk holds none.
size_t ts_resume_offset(const uint8_t* data, size_t length, bool audio_only);

// The offset of the first packet that starts a video PES (a new picture; with
// audio_only any PES); length when the chunk holds none.
size_t ts_frame_offset(const uint8_t* data, size_t length, bool audio_only);

// A private packet (16-byte header) a reader can resume at: a key video frame,
// or with audio_only any packet.
bool private_packet_resumes(const uint8_t* data, size_t length, bool audio_only);

// An fMP4 fragment (moof and mdat) whose first sample is a sync sample; a
// fragment whose moof says nothing about it counts as one.
bool fmp4_fragment_starts_with_key(const uint8_t* data, size_t length);
