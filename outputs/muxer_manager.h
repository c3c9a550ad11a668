// The output manager: owns every output of every stream and the GB28181 agents,
// starts and stops them with the pipeline and hands each encoded frame to them.
#pragma once

#include <cstdint>

class muxer_manager {
public:
    static muxer_manager& instance();

    // Starts every enabled output of every stream and the GB28181 agents.
    void start_all();
    // Stops every output and GB28181 agent.
    void stop_all();

    // Encoded audio frames of a group, one operation per codec family.
    void push_aac_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_mp3_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_mp2_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_ac3_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_opus_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_g711_audio(int group, const uint8_t* data, int length, int64_t pts);

private:
    muxer_manager() = default;
};
