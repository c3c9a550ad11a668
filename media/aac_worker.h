// The AAC encoder worker: a thread named "aacenc" per audio encoder that encodes
// interleaved stereo PCM blocks with the AAC library, so that AAC never encodes
// on the main thread. The main thread queues blocks and, in the same call, hands
// on the frames finished since.
#pragma once

#include "core/shared_buffer.h"
#include "platform/audio/aac_library.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Repairs an AAC configuration in place; 0, 0xA0178006 for a missing one or
// 0xA0178003 for a sample rate the coder format does not support.
int32_t aacenc_check_config(AACENC_CONFIG* config);

struct aacenc {};
template <class Codec> class audio_enc_thread;

typedef void (*audio_emitter)(int group, const uint8_t* data, int length, int64_t pts);

// One run of a worker thread: its own library handle, queues and wake-up, shared
// by the thread and its owner, so that a thread outliving its owner's join never
// touches the state of the next run or of a destroyed owner.
struct aac_worker_run;

template <> class audio_enc_thread<aacenc> {
public:
    audio_enc_thread() = default;
    ~audio_enc_thread();
    audio_enc_thread(const audio_enc_thread&) = delete;
    audio_enc_thread& operator=(const audio_enc_thread&) = delete;

    // Starts a new worker with these parameters for its library open.
    void start_thread(uint32_t bit_rate, uint32_t sample_rate, int32_t coder_format);
    // Ends the worker: a join of at most the join limit (5 s).
    void stop_thread();
    // Queues one block (byte_count bytes per side) and hands every finished frame
    // to `emitter` on the calling thread; -1 when the block was dropped.
    int feed_aac(int group, audio_emitter emitter, int64_t pts, const int16_t* left, const int16_t* right,
                 int byte_count);

    // The buffers the current run keeps for reuse.
    size_t kept_buffers() const;

    // The worker's thread body.
    static void enc_thread_loop(std::shared_ptr<aac_worker_run> run);

private:
    std::shared_ptr<aac_worker_run> run_;
    uint32_t bit_rate_ = 128000;
    uint32_t sample_rate_ = 48000;
    int32_t coder_format_ = 0;
};

// For tests: the join limit of stop_thread (5000 ms unless changed), and a hook the
// worker calls before each encode.
void aac_worker_set_join_limit_ms(int ms);
void aac_worker_set_encode_hook(std::function<void()> hook);
