// The process-wide list of the program's long-lived threads, each named through
// prctl and entered under its kernel thread id, for the web API's thread report.
// It also counts the TCP connection threads and keeps the latest media time
// stamps that the report shows.
#pragma once

#include <cstdint>
#include <string>

// Names the calling thread (the kernel keeps 15 characters) and registers it
// with its whole name. A thread already registered keeps its first record.
void thread_register(const std::string& name);
// The same with the number appended in unsigned decimal (a port, a stream id or
// a peer address); with tcp set the TCP-thread count goes up by one.
void thread_register_id(const std::string& name, uint32_t number, int tcp);
// Removes the calling thread's record; with tcp set the count goes down by one.
void thread_unregister(int tcp);

// The latest time stamps (microseconds): video by channel 0-15, audio by PCM
// channel, calculated audio by audio encoder index. Other indexes are ignored.
void set_video_ts_now(int channel, uint64_t ts);
void set_audio_ts_now(int channel, uint64_t ts);
void set_audio_ts_cal(int index, uint64_t ts);

// The thread report document.
std::string thread_report_xml();

// The kernel thread id of the calling thread.
int32_t current_thread_id();
