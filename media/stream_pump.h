// The stream pump: waits on every encoder channel's and PCM channel's descriptor,
// takes each encoded frame out of the media platform, gathers its packs and hands
// it to the frame dispatch; after every pass it serves group-rebuild requests.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/media_words.h"

struct venc_stream;

// Runs while running reads 1 (it stores 1 first); 0 at a normal end, -1 when an
// encoder descriptor cannot be obtained.
int HI35XXX_COMM_VENC_GetVencStreamProc(std::atomic<int>& running);
// The same without storing 1 first (the caller has started the turn). wake_fd, when
// not -1, is a descriptor that a restart request makes readable so that the wait
// ends at once; it is drained here.
int stream_pump_loop(std::atomic<int>& running, int wake_fd = -1);

// payload: each encoder channel's codec, read from its attributes.
int GetSelectFD(int venc_fd[16], int pcm_fd[8], int* max_fd, payload_type payload[16]);
int SaveVideoStream(int chn, payload_type payload);
int SaveStreamByPayload(int chn, payload_type payload, const venc_stream& stream);
int SaveH264Packs(int channel_id, const venc_stream& stream);
int SaveH265Packs(int channel_id, const venc_stream& stream);
int SaveJpegPacks(int channel_id, const venc_stream& stream);

// The silence after which the pump ends the turn (5000 ms); tests shorten it.
void set_stream_pump_timeout_ms(int ms);
