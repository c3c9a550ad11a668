#include "outputs/hls_publisher.h"

// The upload comes with the HLS upload output; until then nothing is sent.
void hls_publisher::close() {}
std::string hls_publisher::status() const { return std::string(); }
