// The exported C functions of libsurvsip.
// Stand-in until the GB28181 agent is built:
// every call that needs one reports failure, so callers keep their "no agent" path.
#include "gbagent/survsip.h"

#include <cstdio>

extern "C" {

int GB28181_version(char* out)
{
    if (out)
        std::sprintf(out, "v:%s", "1.0");
    return 0;
}

int GB28181_new(void) { return -1; }
int GB28181_setVideoCodecid(int, const char*) { return -1; }
int GB28181_start(int, const char*, const char*, const char*, const char*, const char*, int, int) { return -1; }
int GB28181_registertime(int, int) { return -1; }
int GB28181_heartbeattime(int, int) { return -1; }
int GB28181_getstate(int) { return -1; }
int GB28181_pushvideo(int, const char*, int, unsigned int, unsigned int) { return -1; }
int GB28181_pushaudio(int, const char*, int, unsigned int, unsigned int) { return -1; }
int GB28181_stop(int) { return -1; }
int GB28181_delete(int) { return -1; }
}
