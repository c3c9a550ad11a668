// What one encoder stream is doing, for the servers that answer its viewers: its
// encoder is switched off by the settings, failed to start in the last build of its
// group, is being built (the unit starts, the stream restarts) or delivers. A viewer
// of a stream that is off or failed gets a refusal at once; one of a stream that is
// being built waits for its first frames.
#pragma once

enum class stream_state { off, failed, restarting, live };

// The pipeline's word on a stream's encoder (whether the last build of its group
// started it, and whether that start failed) and the output manager's on the
// stream's outputs (whether they run), registered by the composition root, so that
// the servers below the output manager may ask too; unregistered, an encoder counts
// as neither started nor failed and outputs as not running.
struct encoder_state_probes {
    bool (*started)(int group, int stream) = nullptr;
    bool (*failed)(int group, int stream) = nullptr;
    bool (*outputs_running)(int id) = nullptr;
};
void set_encoder_state_probes(encoder_state_probes probes);

// The state of the stream id (4 x group + stream); off for an id outside 0-15.
// Off when venc_enable is clear or the stream has no output (no_use); failed while
// its encoder's last start failed; live once it started and its outputs run.
stream_state stream_state_of(int id);
