// The C interface of libsurvsip, the GB28181 device agent library.
// Every function returns 0 for success and -1 for failure or an unknown handle,
// except where its comment says otherwise.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define SURVSIP_API __attribute__((visibility("default")))

SURVSIP_API int GB28181_version(char* out);
// Returns the new agent's handle: 1, 2, 3, ... never reused.
SURVSIP_API int GB28181_new(void);
SURVSIP_API int GB28181_setVideoCodecid(int handle, const char* video_session);
// The local UDP port the agent's SIP binds at GB28181_start and names in its Via
// and Contact headers; 0 lets the system choose (the default). -1 for a port
// outside 0..65535 or an agent already started.
SURVSIP_API int GB28181_setLocalPort(int handle, int port);
SURVSIP_API int GB28181_start(int handle, const char* server_addr, const char* server_port,
                              const char* server_id, const char* user_id, const char* password,
                              int video_codec, int reserved);
// Return the value set, or -1.
SURVSIP_API int GB28181_registertime(int handle, int seconds);
SURVSIP_API int GB28181_heartbeattime(int handle, int seconds);
// 1 registered, 0 not, -1 unknown handle.
SURVSIP_API int GB28181_getstate(int handle);
SURVSIP_API int GB28181_pushvideo(int handle, const char* data, int length, unsigned int ts, unsigned int ts2);
// One 20-ms block of G.711 A-law at 8 kHz (160 bytes), the type the calls announce.
SURVSIP_API int GB28181_pushaudio(int handle, const char* data, int length, unsigned int ts, unsigned int ts2);
SURVSIP_API int GB28181_stop(int handle);
SURVSIP_API int GB28181_delete(int handle);

#ifdef __cplusplus
}
#endif
