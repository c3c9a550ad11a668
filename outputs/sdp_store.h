// The session descriptions of every stream, as the muxers produce them, for the
// RTSP server's DESCRIBE answers.
#pragma once

#include <string>

class sdp_store {
public:
    // Clears the stored video and audio sections of every stream.
    static void clear();
    // Keeps the media lines of the SDP an RTP muxer of the stream wrote.
    static void store(int stream, bool is_video, bool is_ts, const std::string& sdp);
};
