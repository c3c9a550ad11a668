// Control of the software media platform for tests and the simulated unit: the
// format and signal of each simulated input, failures injected into the next
// call of an operation, a journal of the calls made, and deterministic stepping
// of the manual clock (platform/mpp/mpp_clock.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The board wiring: input group g is received on port 3 - g, whose picture reaches
// capture devices 2(3 - g) and 2(3 - g) + 1.
struct mpp_input_format {
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t frame_rate = 30;
    bool interlaced = false;
    bool signal = true;
};

void mpp_control_set_input(int group, const mpp_input_format& format);
mpp_input_format mpp_control_input(int group);
// Parses "WxH@R[i][,...]" for groups 0, 1, ... ("off" for no signal), e.g.
// "1920x1080@30,1280x720@50,720x576@25i,off"; groups not named keep their format.
// False (nothing changed) on a malformed list.
bool mpp_control_parse_inputs(const std::string& spec);
// Applies ENCODERD_SIM_INPUTS: the list itself, or "@path" of a file holding it;
// a file is read again whenever it changes (checked once a second by the capture
// threads), so the simulated unit's inputs can change while it runs.
void mpp_control_inputs_from_environment();

// The next call of the named operation (e.g. "HI_MPI_VENC_CreateChn") returns code.
void mpp_control_fail_next(const std::string& operation, int32_t code);
void mpp_control_clear_faults();

// While on, every operation call is recorded as "NAME a b" (its object numbers).
void mpp_control_journal(bool on);
std::vector<std::string> mpp_control_take_journal();

// With the manual clock: advances it by us and produces, in time order, every
// frame of every input that falls due, on the calling thread.
void mpp_control_step_us(int64_t us);

// Puts the platform back into its initial state (system stopped, default inputs,
// no faults): for test fixtures.
void mpp_control_reset();
