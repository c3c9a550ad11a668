// FFmpeg's process-wide set-up (log level, network), done once before the first
// muxer or audio encoder of FFmpeg's libraries opens.
#pragma once

void ffmpeg_register_once();
