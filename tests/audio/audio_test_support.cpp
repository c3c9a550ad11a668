/*
 * Records frames from the audio emitters, runs outside tools on files, and builds and measures
 * test tones. The emitter observer appends to one list under a mutex, from which the tests take
 * filtered copies. Those bytes can be written to a file and passed to ffprobe or ffmpeg through
 * one helper that captures a child's standard output. Decoded samples can then go to a
 * single-frequency detector, which also ranks candidate tones.
 */
#include "audio_test_support.h"

#include "media/audio_dispatch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {
std::mutex sink_mutex;
std::vector<emitted_frame> recorded;

void record(int code, int group, const uint8_t* data, int length, int64_t pts, int rate)
{
    // The bytes are copied, so a recorded frame does not depend on the emitter's buffer
    // afterwards.
    std::lock_guard<std::mutex> lock(sink_mutex);
    recorded.push_back({code, group, std::vector<uint8_t>(data, data + length), pts, rate});
}
} // namespace

void sink_start()
{
    std::lock_guard<std::mutex> lock(sink_mutex);
    recorded.clear();
    set_audio_emit_observer(record);
}

void sink_stop() { set_audio_emit_observer(nullptr); }

// A negative code or group matches all. The result is a copy, so it can be read while recording
// goes on.
std::vector<emitted_frame> sink_frames(int code, int group)
{
    std::lock_guard<std::mutex> lock(sink_mutex);
    std::vector<emitted_frame> out;
    for (const auto& f : recorded)
        if ((code < 0 || f.code == code) && (group < 0 || f.group == group))
            out.push_back(f);
    return out;
}

std::string temp_path(const std::string& name)
{
    // The process id keeps test processes running side by side from sharing a file.
    return std::string(ENCODERD_BINARY_DIR) + "/tests/audio/" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::vector<emitted_frame>& frames)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames)
        out.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
}

std::string run_capture(const std::vector<std::string>& argv)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit skips the exit handlers and stdio flushing
        // inherited from the test process.
        _exit(127);
    }
    // While the parent holds the write end, read never reports the end of the output. Reading
    // comes before waitpid because a child blocked on a full pipe could not finish.
    close(fds[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return out;
}

probe_result probe_audio(const std::string& path)
{
    std::string text = run_capture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                    "stream=codec_name,sample_rate,channels,bit_rate", "-of",
                                    "default=noprint_wrappers=1", path});
    // A key that ffprobe leaves out keeps its default, and a numeric field whose text is not a
    // number becomes 0.
    probe_result r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_name")
            r.codec = value;
        else if (key == "sample_rate")
            r.sample_rate = atoi(value.c_str());
        else if (key == "channels")
            r.channels = atoi(value.c_str());
        else if (key == "bit_rate")
            r.bit_rate = atol(value.c_str());
    }
    return r;
}

std::vector<int16_t> decode_audio(const std::string& path, int channels)
{
    std::string raw = run_capture({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac",
                                   std::to_string(channels), "-"});
    std::vector<int16_t> samples(raw.size() / 2);
    memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

double tone_power(const std::vector<int16_t>& samples, int channels, int channel, int rate, double hz)
{
    const size_t n = samples.size() / size_t(channels);
    const double w = 2 * M_PI * hz / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s = samples[i * size_t(channels) + size_t(channel)] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Squared magnitude at hz divided by the frame count; with no frames the divisor is 1 and the
    // result 0.
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / double(n ? n : 1);
}

double strongest_tone(const std::vector<int16_t>& samples, int channels, int channel, int rate,
                      const std::vector<double>& candidates)
{
    // Starting below zero lets the first candidate win on silence; equal powers keep the earlier
    // one, and an empty list gives 0.
    double best = 0, best_power = -1;
    for (double hz : candidates) {
        double p = tone_power(samples, channels, channel, rate, hz);
        if (p > best_power) {
            best_power = p;
            best = hz;
        }
    }
    return best;
}

std::vector<int16_t> tone_block(double hz, int rate, int samples, long start, int amplitude)
{
    std::vector<int16_t> out(static_cast<size_t>(samples));
    // Phase comes from start + i, so blocks whose start advances by their length join without a
    // jump.
    for (int i = 0; i < samples; ++i)
        out[size_t(i)] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(start + i) / rate)));
    return out;
}
