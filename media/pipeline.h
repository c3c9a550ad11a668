// The media pipeline of the four input groups: its build and teardown in each turn
// of the pipeline loop, the stream pump, and the requests that rebuild it.
#pragma once

#include <functional>

struct group_config;
struct stream_config;
struct system_config;

// Asks for a full rebuild: the pump ends its turn after its current wait. A
// request made while no pump runs ends the next turn's pump at once.
void request_pipeline_restart();
// Asks for the rebuild of one input group; the pump serves it after its next pass.
void request_group_reset(int group, int value);
// Takes a group's reset flag (atomic exchange with 0); returns its previous value.
int take_group_reset(int group);

// Builds the media system and every input group's capture, encoders and audio.
void build_media_pipeline();
// Tears down what build_media_pipeline started.
void teardown_media_pipeline();
// Pumps encoded frames out of the platform until a restart is requested or the
// encoders stall; returns to end the turn.
int run_stream_pump();

// Rebuilds one input group inside the pump (outputs, audio encoders, capture and
// video encoders; audio capture keeps running).
void RestartGroup(int group);

// What a group rebuild asks of the outputs above the pipeline, registered at
// start-up: stop the group's outputs, reset its splitters (after its audio
// encoders closed) and start its outputs again (after they reopened).
struct group_output_hooks {
    std::function<void(int group)> stop_outputs;
    std::function<void(int group)> reset_splitters;
    std::function<void(int group)> start_outputs;
};
void set_group_output_hooks(group_output_hooks hooks);
// Restarts one group's capture and processing; the encoders stay bound (timer thread).
void RestartVi(int group, group_config& cap, const stream_config& first, system_config& sys);
// Applies the stream's bitrate and frame rate to its running encoder (web thread).
int ReSetGroupEncChnAttr(int group, int stream, const stream_config& st);
// Applies the quantizer limits of the stream (variable rate) and of the system settings
// (constant rate) to its running encoder; -1 when none runs (web thread).
int ReSetGroupEncRcParam(int group, int stream);

// Whether the build (or a group rebuild) started the encoder of (group, stream).
bool encoder_started(int group, int stream);
// True while the stream is wanted and its encoder failed to start in the last build
// of its group ("start venc failed!"): it delivers nothing.
bool encoder_start_failed(int group, int stream);
