// What an output's byte stream carries from one muxer to the next, so that a viewer
// who stays connected through a restart of the stream (a group or full restart, a new
// picture size or codec) keeps playing: time stamps go on from where the previous
// muxer stopped, and an MPEG-TS stream keeps its continuity counters and gives its
// tables a new version when they change. The output's slot keeps one for the life of
// the process; only the outputs whose viewers stay connected use it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

// The MPEG-TS part: stored by a TS writer when it ends, read by the next one.
struct ts_continuity {
    bool started = false;          // a writer has ended
    std::map<int, int> cc;         // last continuity counter of each PID
    std::vector<uint8_t> tables;   // the PAT, PMT and SDT bodies it wrote
    int version = 0;               // their version_number
    int configured_version = 0;    // the tables_version option that writer was given
    std::map<int, int> codecs;     // the codec (AVCodecID) of each elementary PID it wrote

    // The PID of a stream configured at pid with codec, in the writer that follows:
    // pid, unless the previous writer carried another codec there; then the first
    // PID above it that neither writer uses nor taken holds (this writer's PIDs and
    // tables). A player meets the new codec on a new PID, announced by a new PMT
    // version, and opens a new decoder for it, instead of feeding the new codec's
    // frames to the old codec's decoder, which loses them and stalls the player.
    int pid_for(int pid, int codec, const std::vector<int>& taken) const;
};

class output_continuity {
public:
    // The time in microseconds, counted from the first muxer's first unit, of a new
    // muxer's first unit stamped pts_us by the pipeline. It goes on from the previous
    // muxers' latest time (a clock that went back goes on one step_us after it).
    int64_t begin(int64_t pts_us, int64_t step_us);
    // The time of a later unit of the same muxer.
    int64_t relative(int64_t pts_us);

    ts_continuity ts;

private:
    bool has_origin_ = false;
    int64_t origin_us_ = 0;  // pipeline time of time 0
    int64_t last_us_ = 0;    // latest time handed out
};

// Whether the viewers of an output kind stay connected while its stream restarts
// (HTTP-TS with what it feeds, HLS and HTTP-FLV), so that its muxers continue.
bool output_continues(int output);
