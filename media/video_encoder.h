// The encoder channel of each enabled stream: created from the stream's settings
// and the system's encoder switches, bound to its processing channel, started,
// stopped, and given a new bitrate and frame rate while it runs.
#pragma once

#include <cstdint>

struct group_config;
struct stream_config;
struct system_config;

int StartVenc(int group, int stream, const group_config& cap, const stream_config& st, system_config& sys);
void StopVenc(int group, int stream);

int HI35XXX_COMM_VENC_Start(int chn, const group_config& cap, const stream_config& st, system_config& sys);
int HI35XXX_COMM_VENC_Stop(int chn);
int HI35XXX_COMM_VENC_BindVpss(int chn, int grp, int vpss_chn);
int HI35XXX_COMM_VENC_UnBindVpss(int chn, int grp, int vpss_chn);
int SetRcParam(int chn, const stream_config& st, const system_config& sys);
int SetSuperFrame(int chn, const stream_config& st);
int SetSliceSplit(int chn, const stream_config& st, const system_config& sys);
int SetH264VuiSarFix(int chn);
int SetH264VuiSar(int chn, const system_config& sys);
int SetH264VuiTime(int chn, uint32_t frame_rate);
int SetH264VuiRange(int chn, const system_config& sys);
int SetH264PocType(int chn);
int ReSetEncChnAttr(int chn, const stream_config& st);
