// The output manager: owns every output of every stream and the GB28181 agents,
// starts and stops them with the pipeline and hands each encoded frame to them.
#pragma once

class muxer_manager {
public:
    static muxer_manager& instance();

    // Starts every enabled output of every stream and the GB28181 agents.
    void start_all();
    // Stops every output and GB28181 agent.
    void stop_all();

private:
    muxer_manager() = default;
};
