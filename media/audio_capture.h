// Start and stop of each input group's audio input device and of the PCM encoder
// channels (two per group, one per side) whose descriptors the stream pump waits
// on. Which device channel feeds which PCM channel depends on the board variant.
#pragma once

#include <cstdint>

struct system_config;
struct AIO_ATTR_S;
struct AI_VQE_CONFIG_S;

int StartAi(int group, unsigned input_rate, unsigned encoder_rate, unsigned codec);
int StopAi(int group);
int StartAenc(int group, const system_config& sys);
int StartAencFPGA(int group);
int StopAenc(int group, const system_config& sys);
int StopAencFPGA(int group);

int32_t HI35XXX_COMM_AUDIO_StartAi(int dev, int channel_count, const AIO_ATTR_S* attr, unsigned out_rate,
                                   int resample, const AI_VQE_CONFIG_S* vqe);
int32_t HI35XXX_COMM_AUDIO_StopAi(int dev, int channel_count, int resample, int vqe);
int32_t HI35XXX_COMM_AUDIO_StartAenc(int channel, unsigned samples_per_frame, int payload_type);
int32_t HI35XXX_COMM_AUDIO_StopAenc(int channel);
int32_t HI35XXX_COMM_AUDIO_AencBindAi(int dev, int dev_channel, int pcm_channel);
int32_t HI35XXX_COMM_AUDIO_AencUnbindAi(int dev, int dev_channel, int pcm_channel);

// The FPGA board carries /nodu/fpga_version_flag. Tests may force the variant
// (1 FPGA, 0 plain, -1 back to the file).
bool audio_board_is_fpga();
void audio_board_force(int fpga);
