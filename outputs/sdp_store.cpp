#include "outputs/sdp_store.h"

// Stand-in until the SDP store is built (with the RTSP server): keeps nothing.
void sdp_store::clear() {}
void sdp_store::store(int, bool, bool, const std::string&) {}
