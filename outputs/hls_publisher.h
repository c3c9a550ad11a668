// The HLS upload of a stream: its finished segments and live playlist sent by
// HTTPS PUT to an HLS ingestion service.
#pragma once

#include <string>

class hls_publisher {
public:
    void close();
    // A copy of the status text.
    std::string status() const;
};
