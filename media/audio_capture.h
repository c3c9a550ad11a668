// Start and stop of each input group's audio input device and of the PCM encoder
// channels (two per group, one per side) whose descriptors the stream pump waits on.
#pragma once

struct system_config;

int StartAi(int group, unsigned input_rate, unsigned encoder_rate, unsigned codec);
int StopAi(int group);
int StartAenc(int group, const system_config& sys);
int StopAenc(int group, const system_config& sys);
