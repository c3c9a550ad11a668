// The session descriptions of every stream for the RTSP server's DESCRIBE: the
// media lines that each stream's RTP muxers wrote when they opened, wrapped at
// DESCRIBE time in a fixed session header, the connection line and the track
// controls. What RTSP carries decides which sections are described: the MPEG-TS
// line while ts_over_rtsp is on (the MPEG-TS-over-RTP muxer of a multicast output
// runs beside the elementary ones otherwise, and is not what RTSP sends), else the
// video and audio sections. One store for the process; the video and audio
// sections are emptied at the start of every pipeline turn, so a description is
// complete only once every track that the stream's outputs expect is back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class sdp_store {
public:
    static constexpr int stream_count = 16;

    // Keeps the media lines of the SDP that an RTP muxer of the stream wrote: the
    // video muxer (is_video), the audio muxer, or the MPEG-TS-over-RTP one (is_ts,
    // whose section is a fixed line).
    static void store(int stream, bool is_video, bool is_ts, const std::string& sdp);
    // Empties the video and audio sections of every stream (the TS sections stay).
    static void clear();
    // The elementary tracks that the stream's RTP outputs carry, set when they
    // start: video unless the stream is audio only, audio when its audio output
    // has audio.
    static void expect(int stream, bool video, bool audio);
    // The whole description of a stream, whatever it offers yet.
    static std::string build(int stream);
    // The description for DESCRIBE: true with sdp set once it offers every track
    // expected (the MPEG-TS track with ts_over_rtsp); false while one is missing.
    // tracks, when given, gets the signatures of the video (1) and audio (0)
    // sections described.
    static bool describe(int stream, std::string& sdp, uint64_t tracks[2] = nullptr);
    // The signature of the section that RTSP carries now on a track (format
    // parameters left out); 0 while it has none.
    static uint64_t track_signature(int stream, bool video);
    // The RTP clock of a stream's track as its muxer described it (90000 for
    // video and MPEG-TS, 8000 for G.711 when no rtpmap names another).
    static uint32_t clock_rate(int stream, bool is_video);
    // A digest of what a description offers (tracks, codecs, their clocks, the
    // connection address), format parameters left out; 0 while it offers no track
    // (signature: while it is not complete).
    static uint64_t signature(int stream);
    static uint64_t signature_of(const std::string& sdp);
    // The lines of an SDP text that carry "m=audio", "m=video", "a=rtpmap:" or
    // "a=fmtp:", each ending in "\r\n", in order; the walk ends at an empty line or
    // at a last line without "\r\n".
    static std::string keep_media_lines(const std::string& sdp);

private:
    static sdp_store& instance();
    // The sections that RTSP carries now (under lock_).
    void sections(int stream, std::string& video, std::string& audio) const;
    // The description around the sections.
    static std::string wrap(int stream, const std::string& video, const std::string& audio);

    std::mutex lock_;
    std::string video_[stream_count];
    std::string audio_[stream_count];
    std::string ts_[stream_count];
    bool expect_video_[stream_count] = {};
    bool expect_audio_[stream_count] = {};
};
