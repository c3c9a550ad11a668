// The media pipeline of the four input groups: its build and teardown in each turn
// of the pipeline loop, the stream pump, and the requests that rebuild it.
#pragma once

// Asks for a full rebuild: the pump ends its turn after its current wait.
void request_pipeline_restart();
// Asks for the rebuild of one input group; the pump serves it after its next pass.
void request_group_reset(int group, int value);
// Takes a group's reset flag (atomic exchange with 0); returns its previous value.
int take_group_reset(int group);

// Builds the media system and every input group's capture, encoders and audio.
void build_media_pipeline();
// Tears down what build_media_pipeline started, in reverse.
void teardown_media_pipeline();
// Pumps encoded frames out of the platform until a restart is requested or the
// encoders stall; returns to end the turn.
int run_stream_pump();
