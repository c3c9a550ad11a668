#include "outputs/hls_publisher.h"

// Stand-in until the HLS upload is built: nothing is sent.
void hls_publisher::close() {}
std::string hls_publisher::status() const { return std::string(); }
