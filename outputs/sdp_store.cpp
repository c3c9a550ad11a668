#include "outputs/sdp_store.h"

void sdp_store::clear() {}
