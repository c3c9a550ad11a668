// The worker threads of a stream's outputs: "rtmp" (RTMP or RTSP push), "srt" (SRT
// caller) and "hls.publish" (HLS upload), one per stream with that output on. The
// main thread only offers copies to a run's bounded queue; the worker drains it and
// writes its own output. A stop clears the run's flag, which also ends a connect or
// write that waits on the network, and joins with a limit; a worker that outlives
// the limit ends on its own with its own run.
#include "outputs/stream_outputs.h"

#include <chrono>
#include <cstdio>

#include <boost/thread/thread.hpp>

#include "core/media_words.h"
#include "core/settings.h"
#include "core/status_leds.h"
#include "core/thread_registry.h"
#include "outputs/muxer_worker_runs.h"
#include "outputs/push_target_check.h"

namespace {

// How long an idle worker waits for an item before it looks at its flag again.
constexpr int idle_wait_ms = 100;
constexpr int srt_reopen_pause_ms = 100;
constexpr int srt_caller_port = 9000;
constexpr int hls_connect_retry_ms = 1000;
// After a failed open (or a write that lost the peer), the push opens again at the
// first opening unit after this pause, however many units came meanwhile, so that
// it is back within seconds of its peer's return.
constexpr auto push_reopen_pause = std::chrono::seconds(2);

const stream_config& stream_settings(int id) { return g_group_config[id / 4].stream[id % 4]; }

// Registers the worker under its name and stream id for its lifetime.
class registered_thread {
public:
    registered_thread(const char* name, int stream) { thread_register_id(name, uint32_t(stream), 0); }
    ~registered_thread() { thread_unregister(0); }
};

// Makes run the current one and starts body on it in a new thread; when no thread
// can be started, there is no current run, so that nothing queues for it.
template <class run_type, class body_type>
void start_worker(std::mutex& runs_mutex, std::shared_ptr<run_type>& current,
                  std::shared_ptr<boost::thread>& handle, std::shared_ptr<run_type> run, body_type body)
{
    {
        std::lock_guard<std::mutex> lock(runs_mutex);
        current = run;
    }
    try {
        handle = std::make_shared<boost::thread>(body, run);
    } catch (const boost::thread_resource_error&) {
        printf("muxer_manager: worker of stream %d not started\n", run->stream());
        std::lock_guard<std::mutex> lock(runs_mutex);
        current.reset();
    }
}

void join_worker(std::shared_ptr<boost::thread>& handle, int limit_ms, const char* message, int stream)
{
    if (!handle || !handle->joinable())
        return;
    if (!handle->timed_join(boost::posix_time::milliseconds(limit_ms)))
        printf(message, stream);
}

template <class run_type>
unsigned queue_size(std::mutex& mutex, const std::shared_ptr<run_type>& run)
{
    std::lock_guard<std::mutex> lock(mutex);
    return run ? run->size() : 0;
}

} // namespace

void stream_outputs::spawn_thread(worker which)
{
    const int stream = id_;
    switch (which) {
    case worker_rtmp: {
        auto run = std::make_shared<push_run>(stream, rtmp_queue_limit);
        muxer_params p = push_params_;
        p.running = run->running_flag();
        run->slot.set_params(p);
        start_worker(runs_mutex_, rtmp_run_, rtmp_thread_, run, &stream_outputs::rtmp_thread);
        break;
    }
    case worker_srt:
        start_worker(runs_mutex_, srt_run_, srt_thread_, std::make_shared<srt_run>(stream, srt_queue_limit),
                     &stream_outputs::srt_thread);
        break;
    case worker_hls:
        if (!hls_upload_)
            hls_upload_ = std::make_shared<hls_upload_state>();
        start_worker(runs_mutex_, hls_run_, hls_thread_, std::make_shared<hls_run>(stream, hls_queue_limit, hls_upload_),
                     &stream_outputs::hls_thread);
        break;
    }
}

void stream_outputs::stop_workers()
{
    const int id = id_;
    std::shared_ptr<push_run> rtmp;
    std::shared_ptr<srt_run> srt;
    std::shared_ptr<hls_run> hls;
    {
        std::lock_guard<std::mutex> lock(runs_mutex_);
        rtmp.swap(rtmp_run_);
        srt.swap(srt_run_);
        hls.swap(hls_run_);
    }
    if (rtmp)
        rtmp->stop();
    if (srt)
        srt->stop();
    if (hls)
        hls->stop();
    join_worker(rtmp_thread_, 5000, "muxer_manager.rtmp_thread.%d is running\n", id);
    join_worker(srt_thread_, 5000, "muxer_manager.srt_thread.%d is running\n", id);
    join_worker(hls_thread_, 15000, "muxer_manager.hls_thread.%d is running\n", id);
}

void stream_outputs::offer_rtmp(const orla::shared_buffer& item)
{
    if (rtmp_run_)
        rtmp_run_->offer(item);
}

unsigned stream_outputs::rtmp_queue_size() { return queue_size(runs_mutex_, rtmp_run_); }
unsigned stream_outputs::srt_queue_size() { return queue_size(runs_mutex_, srt_run_); }
unsigned stream_outputs::hls_queue_size() { return queue_size(runs_mutex_, hls_run_); }

void stream_outputs::rtmp_thread(std::shared_ptr<push_run> run)
{
    registered_thread name("rtmp", run->stream());
    const int id = run->stream();
    const std::string url = run->slot.url();

    // Connect only once the target accepts TCP connections; the queue meanwhile
    // fills up to its limit.
    for (int ticks = 0;; ) {
        if (!run->pause(reach_tick_ms))
            break;
        ++ticks;
        if (ticks % reach_every_ticks != reach_first_tick)
            continue;
        muxer_idle_hook(id);
        if (push_target_reachable(url.c_str()))
            break;
    }

    using steady = std::chrono::steady_clock;
    steady::time_point reopen_at = steady::now();
    bool was_open = false;
    while (run->running()) {
        std::pair<bool, orla::shared_buffer> next = run->take(idle_wait_ms);
        if (!next.first)
            continue;
        const orla::shared_buffer& item = next.second;
        if (!was_open) {
            // Closed: units wait for the pause to end; then the slot's own count of
            // units between attempts is cleared, so that the next opening unit opens.
            if (steady::now() < reopen_at)
                continue;
            run->slot.close();
        }
        const uint8_t* data = item.buf ? item.buf->data : nullptr;
        const int length = item.buf ? int(item.buf->size) : 0;
        const bool audio = item.kind == frame_audio;
        int result = audio ? run->slot.write_audio(data, length, item.pts)
                           : run->slot.write_video(coded_frame{frame_kind(item.kind), payload_type(item.type),
                                                               data, length, item.pts});
        // The units behind a failed write cannot be decoded without what failed.
        if (result != 0)
            run->clear();
        const bool open = run->slot.is_open();
        const bool opening_unit = !audio && (item.kind == frame_parameter_sets || item.kind == frame_picture);
        if (open && !was_open)
            note_push_target_answered(url.c_str());
        else if (!open && (was_open || opening_unit))
            reopen_at = steady::now() + push_reopen_pause;
        was_open = open;
        if (audio == (run->slot.audio_only() != 0)) {
            run->result = result;
            if (id == 0 || id == 1)
                muxer_idle_hook(id);
        }
    }
    run->slot.close();
    run->clear();
}

void stream_outputs::srt_thread(std::shared_ptr<srt_run> run)
{
    registered_thread name("srt", run->stream());
    const int id = run->stream();
    while (run->running()) {
        std::pair<bool, orla::shared_buffer> next = run->take(idle_wait_ms);
        if (!next.first)
            continue;
        const orla::shared_buffer& chunk = next.second;
        if (chunk.buf && run->caller.write(chunk.buf->data, int(chunk.buf->size)) == 0)
            continue;
        run->caller.close();
        if (run->pause(srt_reopen_pause_ms))
            run->caller.open(id, srt_muxer::caller, settings_text(stream_settings(id).srt_publish_uri),
                             srt_caller_port);
    }
    run->caller.close();
    run->clear();
}

void stream_outputs::hls_thread(std::shared_ptr<hls_run> run)
{
    registered_thread name("hls.publish", run->stream());
    const int id = run->stream();
    while (run->running()) {
        std::pair<bool, orla::shared_buffer> next = run->take(idle_wait_ms);
        if (!next.first)
            continue;
        bool connected = false;
        // Retried every second while the service is away: bounded by the run's flag,
        // with the queue (bounded) filling meanwhile.
        while (!(connected = run->publisher.connect(settings_text(stream_settings(id).hls_publish_uri)) >= 0))
            if (!run->pause(hls_connect_retry_ms))
                break;
        if (connected && run->publisher.send_segment(next.second) < 0)
            run->publisher.close();
    }
    run->publisher.close();
    run->clear();
}
