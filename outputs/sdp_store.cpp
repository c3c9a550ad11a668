#include "outputs/sdp_store.h"

void sdp_store::clear() {}
void sdp_store::store(int, bool, bool, const std::string&) {}
