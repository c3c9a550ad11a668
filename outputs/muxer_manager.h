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
    // The same for the four streams and the GB28181 agent of one input group.
    void start_group(int group);
    void stop_group(int group);

    // Encoded video of a stream (id 4 x group + stream): H.264/H.265 units, and
    // MJPEG/JPEG pictures. The bytes are valid only during the call.
    void push_video(int stream, int payload_type, const uint8_t* data, int length, int kind, int64_t pts);
    void push_mjpeg_video(int stream, int payload_type, const uint8_t* data, int length, int kind, int64_t pts);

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
