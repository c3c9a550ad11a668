// The session descriptions of every stream, as the muxers produce them, for the
// RTSP server's DESCRIBE answers.
#pragma once

class sdp_store {
public:
    // Clears the stored video and audio sections of every stream.
    static void clear();
};
