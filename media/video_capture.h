// Capture set-up of one input group: its capture device and channel, the
// processing group whose four channels scale the picture for the group's
// encoders, and their start and stop.
#pragma once

#include <cstdint>

struct group_config;
struct stream_config;
struct system_config;

int StartVi(int group, group_config& cap, const stream_config& first, system_config& sys);
void StopVi(int group);
// Puts processing channel (grp, chn) into user mode at width x height.
int SetVpssMode(int grp, int chn, uint32_t width, uint32_t height);
int is_sd_sdi_input(uint32_t width);
void pinmux_sdi(int n, int standard_definition);

int HI35XXX_COMM_VI_Start(int n, group_config& cap, const system_config& sys);
int HI35XXX_COMM_VI_StartDev(int dev, uint32_t width);
int HI35XXX_COMM_VI_BindVpss(int n);
int HI35XXX_COMM_VPSS_Start(int n, int channels, const group_config& cap, const system_config& sys);
int SetVpssGrpCrop(int grp, const group_config& cap);
int HI35XXX_COMM_VPSS_Stop(int n, int channels);
int HI35XXX_COMM_VI_Stop(int n);
