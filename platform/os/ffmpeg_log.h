// FFmpeg's messages (encoders, muxers) as whole lines of the log: FFmpeg's own
// printer writes a line in several pieces, between which another thread's line
// could come, mixing two writers on one line.
#pragma once

// Installs the printer for the whole process; FFmpeg's log level still decides
// what is printed.
void ffmpeg_log_whole_lines();
