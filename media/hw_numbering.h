// The one place that maps the unit's numbering (input group g, stream s) onto the
// media platform's objects, whose numbering runs in reverse: the board wires input
// group g to capture port 3 - g.
#pragma once

// Channel id used by outputs, settings and status: 4g + s.
inline int channel_id(int group, int stream) { return 4 * group + stream; }
// Hardware encoder channel of (g, s): 4(3 - g) + s.
inline int hw_venc_chn(int group, int stream) { return 4 * (3 - group) + stream; }
// Channel id of hardware encoder channel c: 4(3 - c/4) + c mod 4.
inline int channel_id_of_hw_venc(int chn) { return 4 * (3 - chn / 4) + chn % 4; }
// Capture port, processing group: 3 - g.
inline int hw_port(int group) { return 3 - group; }
inline int hw_vpss_grp(int group) { return 3 - group; }
// Capture channel 8(3 - g), way 0 of device 2(3 - g) (or 2(3 - g) + 1).
inline int hw_vi_chn(int group) { return 8 * (3 - group); }
// PCM channels of a group: 2g (left) and 2g + 1 (right).
inline int pcm_chn(int group, int side) { return 2 * group + side; }
// Overlay region handle of (g, s, slot): 16(3 - g) + 4s + slot.
inline int hw_rgn_handle(int group, int stream, int slot) { return 16 * (3 - group) + 4 * stream + slot; }
