/*
 * Holds the media sections of each stream's SDP and assembles from them the description a player
 * is given. store reduces a full SDP to its media lines, expect notes which tracks must be
 * present, and describe delivers a description once those have arrived. Readers copy the sections
 * under lock_ and do the formatting and hashing after releasing it, so the lock is held briefly.
 * The signatures let a caller detect that a description it relied on has changed.
 */
#include "outputs/sdp_store.h"

#include <cstdlib>

#include "core/settings.h"

namespace {

bool valid_stream(int stream) { return stream >= 0 && stream < sdp_store::stream_count; }

} // namespace

sdp_store& sdp_store::instance()
{
    static sdp_store* store = new sdp_store;
    return *store;
}

// Reads up to the first blank line or the last complete CRLF, so a final line without its CRLF is
// dropped. A kept marker may stand anywhere in a line. From "v=0", "m=video 0 RTP/AVP 96" and
// "a=rtpmap:96 H264/90000" the last two remain, in their order.
std::string sdp_store::keep_media_lines(const std::string& sdp)
{
    static const char* const kept[] = {"m=audio", "m=video", "a=rtpmap:", "a=fmtp:"};
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t end = sdp.find("\r\n", at);
        if (end == std::string::npos || end == at)
            break;
        std::string line = sdp.substr(at, end - at);
        for (const char* k : kept) {
            if (line.find(k) != std::string::npos) {
                out += line + "\r\n";
                // One match is enough; going on could add the same line twice.
                break;
            }
        }
        at = end + 2;
    }
    return out;
}

void sdp_store::store(int stream, bool is_video, bool is_ts, const std::string& sdp)
{
    if (!valid_stream(stream))
        return;
    sdp_store& s = instance();
    // In the TS case the given SDP and is_video are ignored: one fixed section stands for the
    // whole multiplex, with payload type 33, the static type of MPEG-TS.
    if (is_ts) {
        std::lock_guard<std::mutex> guard(s.lock_);
        s.ts_[stream] = "m=video 9400 RTP/AVP 33\r\n";
        return;
    }
    // Filtered before the lock is taken. An SDP without media lines leaves the section stored
    // earlier in place.
    std::string kept = keep_media_lines(sdp);
    if (kept.empty())
        return;
    std::lock_guard<std::mutex> guard(s.lock_);
    (is_video ? s.video_ : s.audio_)[stream] = kept;
}

// Only describe looks at these flags; build returns a description whatever they say.
void sdp_store::expect(int stream, bool video, bool audio)
{
    if (!valid_stream(stream))
        return;
    sdp_store& s = instance();
    std::lock_guard<std::mutex> guard(s.lock_);
    s.expect_video_[stream] = video;
    s.expect_audio_[stream] = audio;
}

void sdp_store::clear()
{
    // Under the lock: DESCRIBE may be copying the sections on the server's thread.
    sdp_store& s = instance();
    std::lock_guard<std::mutex> guard(s.lock_);
    for (int i = 0; i < stream_count; ++i) {
        s.video_[i].clear();
        s.audio_[i].clear();
    }
}

// Unlike describe, this wraps whatever is stored: with no sections yet, the result has the session
// lines and no track.
std::string sdp_store::build(int stream)
{
    if (!valid_stream(stream))
        return std::string();
    std::string video, audio;
    {
        sdp_store& s = instance();
        std::lock_guard<std::mutex> guard(s.lock_);
        s.sections(stream, video, audio);
    }
    return wrap(stream, video, audio);
}

// The stream must have been checked by the caller, since it indexes the settings directly: stream
// 6 is group 1, stream 2. No lock is needed, as the sections are the caller's copies.
std::string sdp_store::wrap(int stream, const std::string& video, const std::string& audio)
{
    const stream_config& st = g_group_config[stream / 4].stream[stream % 4];

    std::string sdp = "v=0\r\n"
                      "o=- 18467 41 IN IP4 0.0.0.0\r\n"
                      "s=Unnamed\r\n"
                      "i=N/A\r\n";
    if (st.rtsp_enable == 2)
        sdp += "c=IN IP4 " + settings_text(st.rtsp_multicast_ip) + "/" + std::to_string(g_system_config.udp_ttl) +
               "\r\n";
    else
        sdp += "c=IN IP4 0.0.0.0\r\n";
    sdp += "t=0 0\r\n"
           "a=control:*\r\n"
           "a=range:npt=0-\r\n";
    if (video.size() > 5)
        sdp += video + "a=control:track1\r\n";
    // G.711 at 8 kHz has its static payload type, for which the muxer writes no
    // rtpmap line: the description names it. (Those lines end in a bare line feed,
    // as players have always been given.)
    if (audio.compare(0, 20, "m=audio 0 RTP/AVP 0\r") == 0) {
        // The compared 20 characters include the carriage return, so a payload type that merely
        // begins with 0 or 8, such as 88, does not match. The stored section is replaced here, not
        // extended.
        sdp += "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000/1\na=control:track2\r\n";
    } else if (audio.compare(0, 20, "m=audio 0 RTP/AVP 8\r") == 0) {
        sdp += "m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\na=control:track2\r\n";
    } else if (audio.size() > 5) {
        sdp += audio + "a=control:track2\r\n";
    }
    sdp += "\r\n";
    return sdp;
}

uint32_t sdp_store::clock_rate(int stream, bool is_video)
{
    if (!valid_stream(stream))
        return is_video ? 90000 : 8000;
    std::string video, audio;
    {
        sdp_store& s = instance();
        std::lock_guard<std::mutex> guard(s.lock_);
        s.sections(stream, video, audio);
    }
    const std::string& section = is_video ? video : audio;
    // "a=rtpmap:PT NAME/RATE[/CHANNELS]"; the static types without one run at
    // 90 kHz (video, MPEG-TS) or 8 kHz (G.711).
    const size_t map = section.find("a=rtpmap:");
    if (map != std::string::npos) {
        const size_t slash = section.find('/', map);
        const size_t end = section.find("\r\n", map);
        // The slash must lie on the rtpmap line itself, or one from a later line would be read as
        // the rate.
        if (slash != std::string::npos && slash < end) {
            // strtoul stops at the first character that is no digit, so "PCMA/8000/1" gives 8000.
            // A rate of 0 or above 1000000 falls through to the default.
            const unsigned long rate = strtoul(section.c_str() + slash + 1, nullptr, 10);
            if (rate > 0 && rate <= 1000000)
                return uint32_t(rate);
        }
    }
    return is_video ? 90000 : 8000;
}

// The caller must hold lock_. With TS over RTSP the multiplex takes the video place and audio is
// emptied, so the callers need no case of their own for it.
void sdp_store::sections(int stream, std::string& video, std::string& audio) const
{
    if (g_system_config.ts_over_rtsp.load(std::memory_order_relaxed)) {
        video = ts_[stream];
        audio.clear();
    } else {
        video = video_[stream];
        audio = audio_[stream];
    }
}

// On false, sdp is empty and tracks is left untouched. If video and audio are both expected and
// only audio is stored, the description is incomplete and refused, so a player is not given half a
// stream. In tracks, index 0 is audio and 1 is video.
bool sdp_store::describe(int stream, std::string& sdp, uint64_t tracks[2])
{
    sdp.clear();
    if (!valid_stream(stream))
        return false;
    bool complete;
    std::string video, audio;
    {
        sdp_store& s = instance();
        std::lock_guard<std::mutex> guard(s.lock_);
        s.sections(stream, video, audio);
        if (g_system_config.ts_over_rtsp.load(std::memory_order_relaxed))
            complete = !video.empty();
        else
            complete = (!video.empty() || !audio.empty()) && (!s.expect_video_[stream] || !video.empty()) &&
                       (!s.expect_audio_[stream] || !audio.empty());
    }
    if (!complete)
        return false;
    sdp = wrap(stream, video, audio);
    if (tracks) {
        // Hashed from the bare sections, as track_signature does, so the two results can be
        // compared directly.
        tracks[0] = signature_of(audio);
        tracks[1] = signature_of(video);
    }
    return true;
}

uint64_t sdp_store::track_signature(int stream, bool video)
{
    if (!valid_stream(stream))
        return 0;
    std::string video_section, audio_section;
    {
        sdp_store& s = instance();
        std::lock_guard<std::mutex> guard(s.lock_);
        s.sections(stream, video_section, audio_section);
    }
    return signature_of(video ? video_section : audio_section);
}

// Covers the session lines too, so a new multicast address changes this value but not the track
// signatures. 0 means there is no complete description.
uint64_t sdp_store::signature(int stream)
{
    std::string sdp;
    return describe(stream, sdp) ? signature_of(sdp) : 0;
}

uint64_t sdp_store::signature_of(const std::string& sdp)
{
    // FNV-1a over every line but the format parameters: a new picture size changes
    // only those, and players read the new ones from the stream itself.
    uint64_t hash = 1469598103934665603ull;
    bool tracks = false;
    size_t at = 0;
    while (at < sdp.size()) {
        size_t end = sdp.find('\n', at);
        if (end == std::string::npos)
            end = sdp.size();
        const std::string line = sdp.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 7, "a=fmtp:") == 0)
            continue;
        tracks = tracks || line.compare(0, 2, "m=") == 0;
        for (char c : line) {
            hash ^= uint8_t(c);
            hash *= 1099511628211ull;
        }
        // The line end is hashed as a separator, so "ab", "c" and "a", "bc" feed different bytes.
        // It is added for an unterminated last line as well, which therefore hashes like a
        // terminated one.
        hash ^= '\n';
        hash *= 1099511628211ull;
    }
    // A text without an m= line gives 0, so an absent track is reported as 0 instead of the hash
    // of nothing.
    return tracks ? hash : 0;
}
