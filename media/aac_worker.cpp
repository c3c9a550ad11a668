/*
 * Encodes stereo 16-bit PCM to AAC on a worker thread. The caller's feed interleaves left and
 * right samples into a block, queues it and wakes the worker; finished frames wait in a second
 * queue until a later feed hands them to the emitter on the caller's own thread. Caller and worker
 * share one run object, held by shared pointer, so a worker that outlives its stop still has valid
 * state. No lock here guards the pointer to the run, so start, stop and feed must not overlap.
 */
#include "media/aac_worker.h"

#include "core/packet_queue.h"
#include "core/thread_registry.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t buffer_room = 32768;
// Compared with "greater than" in feed_aac, so a feed that finds 50 blocks waiting still adds the
// 51st, and the next one is refused.
constexpr unsigned input_limit = 50;

std::atomic<int> join_limit_ms{5000};
std::mutex hook_mutex;
std::function<void()> encode_hook;

// One permitted bit rate range, bounds included, for a coder format and sample rate. A rate
// outside it becomes the replacement, reported through message unless that is null.
struct bitrate_row {
    int32_t format;
    int32_t rate;
    int32_t low;
    int32_t high;
    int32_t replacement;
    const char* message;
};

const bitrate_row bitrate_rows[] = {
    {0, 16000, 16000, 96000, 64000, "AACLC 16000 Hz bitRate(%d) should not be 16000 ~ 96000\n"},
    {0, 22050, 16000, 128000, 64000, "AACLC 22025 Hz bitRate(%d) should not be 16000 ~ 128000\n"},
    {0, 24000, 20000, 128000, 64000, "AACLC 24000 Hz bitRate(%d) should not be 20000 ~ 128000\n"},
    {0, 32000, 24000, 256000, 128000, "AACLC 32000 Hz bitRate(%d) should not be 24000 ~ 256000\n"},
    {0, 44100, 32000, 320000, 128000, "AACLC 44100 Hz bitRate(%d) should not be 32000 ~ 320000\n"},
    {0, 48000, 48000, 320000, 128000, nullptr},
    {1, 32000, 18000, 23000, 22000, "EAAC 32000 Hz bitRate(%d) should be 18000 ~ 23000\n"},
    {1, 44100, 24000, 51000, 48000, "EAAC 44100 Hz bitRate(%d) should be 24000 ~ 51000\n"},
    {1, 48000, 24000, 51000, 48000, "EAAC 48000 Hz bitRate(%d) should be 24000 ~ 51000\n"},
    {2, 32000, 10000, 17000, 16000, "EAACPLUS 32000 Hz bitRate(%d) should  be 10000 ~ 17000\n"},
    {2, 44100, 10000, 17000, 16000, "EAACPLUS 44100 Hz bitRate(%d) should  be 10000 ~ 17000\n"},
    {2, 48000, 12000, 35000, 32000, "EAACPLUS 48000 Hz bitRate(%d) should  be 12000 ~ 35000\n"},
};

const char* const bad_rate_messages[] = {
    "AACLC invalid samplerate(%d) should be 16000~48000\n",
    "EAAC invalid samplerate(%d) should be 32000/44100/48000\n",
    "EAACPLUS invalid samplerate(%d) should be 32000/44100/48000\n",
};

// Buffers kept for reuse: a block on its way in and a frame on its way out need a few.
// A worker held back (a busy machine) fills its input to the limit and then its output
// as it catches up, some hundred buffers of 32 kB; kept, they would stay for the whole
// run, so those beyond the few are freed.
constexpr unsigned kept_limit = 8;

// Gives a buffer back for reuse.
void give_buffer(packet_queue& free_queue, const orla::shared_buffer& b)
{
    // Caller and worker both give buffers back, and the size test and the push are separate steps,
    // so the count can end slightly above the limit.
    if (free_queue.size() < kept_limit)
        free_queue.push(b);
}

// Takes a buffer for reuse, or a new one with the full room.
orla::shared_buffer take_buffer(packet_queue& free_queue)
{
    // A reused buffer still has its old size and bytes; whoever takes it must set the size before
    // queueing it.
    auto item = free_queue.pop();
    if (item.first)
        return item.second;
    orla::shared_buffer b;
    // When the reservation fails the buffer is returned all the same, so callers compare its
    // capacity with buffer_room before writing.
    if (b.buf->reserve(buffer_room))
        b.buf->size = 0;
    return b;
}

} // namespace

// State of one start-to-stop cycle. Blocks go through input to the worker and frames come back
// through output, while free_queue recycles the buffers of both directions.
struct aac_worker_run {
    std::atomic<bool> running{true};
    std::mutex wake_mutex;
    std::condition_variable wake;

    std::recursive_mutex aenc_mutex; // guards m_aenc
    aac_library_encoder* m_aenc = nullptr;
    AACENC_CONFIG opened;

    packet_queue free_queue;
    packet_queue input;
    packet_queue output;

    // Set by start_thread before the thread exists and not written afterwards, so the worker reads
    // them without a lock.
    uint32_t bit_rate = 128000;
    uint32_t sample_rate = 48000;
    int32_t coder_format = 0;

    boost::thread thread;
    bool finished = false; // under wake_mutex: the thread body has returned

    void notify()
    {
        // Taking the mutex keeps a wake-up from falling between the worker's test of its condition
        // and its sleep, where it would be lost.
        std::lock_guard<std::mutex> lock(wake_mutex);
        wake.notify_all();
    }
};

// Corrects the configuration in place and returns 0, or an error code for a null pointer or a
// sample rate without a row. For example, format 0 at 16000 Hz with bit rate 128000 exceeds 96000
// and leaves with 64000.
int32_t aacenc_check_config(AACENC_CONFIG* c)
{
    if (!c)
        return int32_t(0xA0178006);
    // Comes first because the format later selects the table row and indexes bad_rate_messages.
    if (c->coderFormat > 2 || c->coderFormat < 0) {
        printf("aacenc coderFormat(%d) invalid\n", c->coderFormat);
        c->coderFormat = 0;
    }
    // Reported only: the value stays as it is and does not fail the check.
    if (c->quality > 3)
        printf("aacenc quality(%d) invalid\n", c->quality);
    if (c->bitsPerSample != 16) {
        printf("aacenc bitsPerSample(%d) should be 16\n", c->bitsPerSample);
        c->bitsPerSample = 16;
    }
    if (c->nChannelsIn != 2) {
        printf("aacenc ChannelsIn(%d) should be 2\n", c->nChannelsIn);
        c->nChannelsIn = 2;
    }
    if (c->coderFormat != 2) {
        c->nChannelsOut = 2;
    } else if (c->nChannelsOut != 1) {
        printf("EAACPLUS nChannelsOut(%d) should be 1\n", c->nChannelsOut);
        c->nChannelsOut = 1;
    }
    for (const bitrate_row& row : bitrate_rows) {
        if (row.format != c->coderFormat || row.rate != c->sampleRate)
            continue;
        if (c->bitRate < row.low || c->bitRate > row.high) {
            if (row.message)
                printf(row.message, c->bitRate);
            c->bitRate = row.replacement;
        }
        return 0;
    }
    printf(bad_rate_messages[c->coderFormat], c->sampleRate);
    return int32_t(0xA0178003);
}

namespace {

// Opens the library with the run's parameters; 0 or the error code.
int32_t open_library(aac_worker_run& run)
{
    std::lock_guard<std::recursive_mutex> lock(run.aenc_mutex);
    if (run.m_aenc)
        return 0;
    AACENC_CONFIG config;
    aac_library_default_config(run.coder_format, &config);
    config.bitsPerSample = 16;
    config.nChannelsIn = 2;
    config.sampleRate = int32_t(run.sample_rate);
    config.bitRate = int32_t(run.bit_rate);
    // This check may change the bit rate, so the library's check and the open that follow see the
    // corrected values.
    int32_t r = aacenc_check_config(&config);
    if (r == 0)
        r = aac_library_check_config(&config);
    if (r == 0)
        r = aac_library_open(&run.m_aenc, &config);
    // Stored only after a successful open; encode_block takes the coder format from here to work
    // out the block size.
    if (r == 0)
        run.opened = config;
    return r;
}

void encode_block(aac_worker_run& run, const orla::shared_buffer& block)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        // Copied under the lock and called outside it, so a slow hook does not block
        // aac_worker_set_encode_hook.
        hook = encode_hook;
    }
    if (hook)
        hook();
    orla::shared_buffer frame = take_buffer(run.free_queue);
    std::lock_guard<std::recursive_mutex> lock(run.aenc_mutex);
    // The library reads exactly one frame of sample pairs; other sizes are dropped.
    const uint32_t expected = uint32_t(aac_library_frame_samples(run.opened.coderFormat)) * 4;
    if (run.m_aenc && block.buf->size == expected && frame.buf->capacity >= buffer_room) {
        int32_t length = int32_t(buffer_room);
        if (aac_library_encode(run.m_aenc, reinterpret_cast<const int16_t*>(block.buf->data), frame.buf->data,
                               &length) == 0 &&
            length > 0) {
            frame.buf->size = uint32_t(length);
            frame.pts = block.pts;
            run.output.push(frame);
            // The queued frame now belongs to the output side. Dropping this reference keeps the
            // code below from also offering it for reuse while it waits to be emitted.
            frame = orla::shared_buffer();
        }
    }
    if (frame.buf->capacity >= buffer_room)
        give_buffer(run.free_queue, frame);
    give_buffer(run.free_queue, block);
}

} // namespace

namespace {
void worker_body(aac_worker_run& run);
}

void audio_enc_thread<aacenc>::enc_thread_loop(std::shared_ptr<aac_worker_run> run)
{
    worker_body(*run);
    // Reached after a failed open too, so stop_thread never waits out its limit for a worker that
    // has already returned.
    std::lock_guard<std::mutex> lock(run->wake_mutex);
    run->finished = true;
    run->wake.notify_all();
}

namespace {
void worker_body(aac_worker_run& run_ref)
{
    aac_worker_run* run = &run_ref;
    thread_register("aacenc");
    int32_t r = open_library(run_ref);
    if (r != 0) {
        printf("enc_thread_loop m_aenc.open %d\n", r);
        thread_unregister(0);
        return;
    }
    while (run->running) {
        // Testing running before each block lets a stop take effect after the current one; blocks
        // still queued are not encoded.
        while (run->running) {
            auto item = run->input.pop();
            if (!item.first)
                break;
            encode_block(*run, item.second);
        }
        // Idle: sleep until a block is queued or the run ends.
        std::unique_lock<std::mutex> lock(run->wake_mutex);
        run->wake.wait(lock, [&] { return !run->running || !run->input.empty(); });
    }
    {
        std::lock_guard<std::recursive_mutex> lock(run->aenc_mutex);
        aac_library_close(run->m_aenc);
        run->m_aenc = nullptr;
    }
    thread_unregister(0);
}
} // namespace

audio_enc_thread<aacenc>::~audio_enc_thread()
{
    stop_thread();
}

void audio_enc_thread<aacenc>::start_thread(uint32_t bit_rate, uint32_t sample_rate, int32_t coder_format)
{
    bit_rate_ = bit_rate;
    sample_rate_ = sample_rate;
    coder_format_ = coder_format;
    // The old run is ended first, which can take up to the join limit if its worker is busy.
    if (run_)
        stop_thread();
    auto run = std::make_shared<aac_worker_run>();
    run->bit_rate = bit_rate;
    run->sample_rate = sample_rate;
    run->coder_format = coder_format;
    try {
        // The thread gets its own copy of the shared pointer, which keeps the run alive after a
        // detach.
        run->thread = boost::thread(&audio_enc_thread<aacenc>::enc_thread_loop, run);
    } catch (const std::exception& e) {
        printf("aacenc thread start failed: %s\n", e.what());
        return;
    }
    // Assigned only once the thread exists: after a failed start run_ stays empty and feed_aac
    // returns -1.
    run_ = run;
}

void audio_enc_thread<aacenc>::stop_thread()
{
    // Moving the pointer out makes a second stop return at once.
    std::shared_ptr<aac_worker_run> run = std::move(run_);
    if (!run)
        return;
    run->running = false;
    run->notify();
    if (!run->thread.joinable())
        return;
    bool ended;
    {
        std::unique_lock<std::mutex> lock(run->wake_mutex);
        // The result is the value of finished, even at the time limit, so a worker that ends at
        // the last moment is still joined.
        ended = run->wake.wait_for(lock, std::chrono::milliseconds(join_limit_ms.load()),
                                   [&] { return run->finished; });
    }
    if (ended) {
        run->thread.join();
    } else {
        printf("aacenc_thread is running\n");
        // The thread holds its own reference to its run and ends on its own; the
        // next start gets a run of its own.
        run->thread.detach();
    }
}

// Returns 0 once the block is queued, or -1 without queueing or emitting when there is no run, the
// input is full, or the size or buffer is unsuitable. byte_count is per channel. Encoding is
// asynchronous, so emitted frames may stem from earlier calls; their pts tells which block they
// came from.
int audio_enc_thread<aacenc>::feed_aac(int group, audio_emitter emitter, int64_t pts, const int16_t* left,
                                       const int16_t* right, int byte_count)
{
    aac_worker_run* run = run_.get();
    if (!run)
        return -1;
    if (run->input.size() > input_limit)
        return -1;
    // The block holds both channels, hence the doubling: at most 16384 bytes per channel fit.
    if (byte_count <= 0 || uint32_t(byte_count) * 2 > buffer_room)
        return -1;
    orla::shared_buffer block = take_buffer(run->free_queue);
    if (block.buf->capacity < buffer_room)
        return -1;
    int16_t* out = reinterpret_cast<int16_t*>(block.buf->data);
    const int samples = byte_count / 2;
    for (int i = 0; i < samples; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    block.buf->size = uint32_t(samples) * 4;
    block.pts = pts;
    run->input.push(block);
    run->notify();

    while (true) {
        auto item = run->output.pop();
        if (!item.first)
            break;
        emitter(group, item.second.buf->data, int(item.second.buf->size), item.second.pts);
        // The buffer may be refilled from here on, so the emitter must copy what it wants to keep.
        give_buffer(run->free_queue, item.second);
    }
    return 0;
}

size_t audio_enc_thread<aacenc>::kept_buffers() const
{
    return run_ ? run_->free_queue.size() : 0;
}

// Shared by all workers and read when a stop begins to wait, so a change does not affect a wait
// already under way.
void aac_worker_set_join_limit_ms(int ms) { join_limit_ms = ms; }

void aac_worker_set_encode_hook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(hook_mutex);
    encode_hook = std::move(hook);
}
