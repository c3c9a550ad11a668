// Shared pieces of the audio tests: a sink that records every encoded frame the
// emitters hand over, real-peer decoding with ffprobe/ffmpeg, and a Goertzel
// detector that tells which tone a channel carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct emitted_frame {
    int code;
    int group;
    std::vector<uint8_t> bytes;
    int64_t pts;
    int rate;
};

// Starts recording (clearing earlier frames) through the emitters' observer.
void sink_start();
void sink_stop();
std::vector<emitted_frame> sink_frames(int code = -1, int group = -1);

std::string temp_path(const std::string& name);
void write_file(const std::string& path, const std::vector<emitted_frame>& frames);
// Runs a command without a shell and returns its standard output.
std::string run_capture(const std::vector<std::string>& argv);

struct probe_result {
    std::string codec;
    int sample_rate = 0;
    int channels = 0;
    long bit_rate = 0;
};
probe_result probe_audio(const std::string& path);
// Decodes a file to interleaved 16-bit samples with `channels` channels.
std::vector<int16_t> decode_audio(const std::string& path, int channels);

// Relative power of `hz` in one channel of interleaved samples.
double tone_power(const std::vector<int16_t>& samples, int channels, int channel, int rate, double hz);
// Of the candidate frequencies, the strongest in one channel.
double strongest_tone(const std::vector<int16_t>& samples, int channels, int channel, int rate,
                      const std::vector<double>& candidates);

// A block of a sine tone, continuing from sample index `start`.
std::vector<int16_t> tone_block(double hz, int rate, int samples, long start, int amplitude = 8000);
