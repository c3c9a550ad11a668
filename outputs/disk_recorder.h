// The disk recorder: writes the muxed bytes of input 0's first stream (stream id 0)
// into files below "/tmp/disk/", one per recording segment, named after the local
// time at which each is opened. A queue fed from the output side and the
// "disk.writer" thread that empties it into the current file; the same thread steps
// the record controller, which applies the web API's start/stop and mount requests,
// the disk monitor's events and the free-space check. The thread sleeps while there
// is nothing to do: items, requests and events wake it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "outputs/fmp4_unit_kind.h"

// Output side. A TS chunk of an HTTP-TS output (only stream 0's are kept, while a
// recording runs); used when file_record_type is output_http_ts.
void record_ts_write(int stream, const uint8_t* data, int length);
// An fMP4 unit (the init segment or a fragment); used when file_record_type is
// output_fmp4.
void record_fmp4_write(int stream, const uint8_t* data, int length, fmp4_unit_kind kind);
// Queues a close marker: the next recorded data opens a new file.
void record_close_segment();
// Ends the running recording on a whole frame: the bytes that complete the frames
// under way still go to the file, which closes just before the next frame starts
// (or when none starts within a second); recording is 0 from then.
void record_stop_at_frame_end();
// Takes back a stop that still waits for its frame to end: true when one did.
bool record_cancel_stop();

// Web side: requests applied by the recorder's next steps.
void record_request(uint32_t value);   // 1 start, 0 stop
// A start of the web API: refused at once for what can be told without the
// recorder (record type, disk presence, file system, write protection, space),
// else asked and waited for up to limit_ms. "" when the recording starts (or the
// recorder has not answered in time: the status tells then), else why it cannot.
std::string record_start_request(int limit_ms);
void mount_request(uint32_t value);    // 1 mount, 0 unmount
void web_remove_records();
// "" when the recording was removed, else why not.
std::string web_remove_record(const std::string& name);
// The record list document: one <file> per recording of the disk.
std::string record_file_list();

// Disk monitor side: a disk plugged in (inserted 1) or removed (0); is_usb 1 for the
// USB disk, 0 for an SD card.
void disk_event_post(int inserted, int is_usb);

// Wakes the "disk.writer" thread for a step of the record controller (when the
// writer exists; requests wait for it otherwise).
void record_writer_wake();
// How often the "disk.writer" thread woke and found nothing to do: no item, no
// request or event, no stop or periodic check due.
uint64_t record_writer_idle_wakeups();

// How the recorder asks for a pipeline rebuild when the output it records is off
// (registered by the start-up code).
void set_record_restart_request(std::function<void()> request);
