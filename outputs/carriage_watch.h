// The settings that decide what the RTSP server, the RTP muxers and the multicast
// outputs carry but that the running pipeline reads only when it builds them:
// MPEG-TS over RTSP, the multicast output's kind and each group's G.711 choice for
// RTSP (its audio encoders open once per turn). The pipeline loop notes them as it
// starts the outputs; the one-second timer asks whether they changed since, and
// then restarts the pipeline, so that such a change takes effect by itself and the
// description and the media agree again.
#pragma once

// Notes the settings the outputs are being built with.
void carriage_mark_built();
// True once when a noted setting differs now.
bool carriage_changed();
