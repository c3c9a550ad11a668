// The runs of the output manager's three workers: each run's queue and flag
// (worker_run) with the output that only its worker writes.
#pragma once

#include <atomic>
#include <cstdint>

#include "outputs/hls_publisher.h"
#include "outputs/muxer_slot.h"
#include "outputs/srt_muxer.h"
#include "outputs/worker_run.h"

// "rtmp": the RTMP or RTSP push output, and the result of its last write (0
// success, -1 not written yet, else the muxer's error) for the status report.
struct push_run : worker_run {
    using worker_run::worker_run;
    muxer_slot slot;
    std::atomic<int32_t> result{-1};
};

// "srt": the SRT caller.
struct srt_run : worker_run {
    using worker_run::worker_run;
    srt_muxer caller;
};

// "hls.publish": the HLS upload.
struct hls_run : worker_run {
    hls_run(int stream, unsigned limit, std::shared_ptr<hls_upload_state> state)
        : worker_run(stream, limit), publisher(stream, std::move(state))
    {
    }
    hls_publisher publisher;
};
