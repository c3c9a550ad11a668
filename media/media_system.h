// The media system under the pipeline: the common video-buffer pools and the
// system's start and stop at every pipeline turn.
#pragma once

#include <cstdint>

struct vb_conf;

// Bytes of one picture block: pixel format 22 or 23, alignment 16, 32 or 64,
// compression 1 adds the compression header; -1 on bad arguments.
int HI35XXX_COMM_SYS_CalcPicVbBlkSize(uint32_t width, uint32_t height, int pixel_format, uint32_t align,
                                      int compress);
// Exits first, then configures and starts buffers and system; 0 or -1.
int HI35XXX_COMM_SYS_Init(const vb_conf* conf);
void HI35XXX_COMM_SYS_Exit();

// Computes the six common pools, prints their total and starts the system.
int StartSys();
void StopSys();
