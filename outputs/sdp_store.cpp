#include "outputs/sdp_store.h"

#include "core/settings.h"

namespace {

bool valid_stream(int stream) { return stream >= 0 && stream < sdp_store::stream_count; }

} // namespace

sdp_store& sdp_store::instance()
{
    static sdp_store* store = new sdp_store;
    return *store;
}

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
    if (is_ts) {
        std::lock_guard<std::mutex> guard(s.lock_);
        s.ts_[stream] = "m=video 9400 RTP/AVP 33\r\n";
        return;
    }
    std::string kept = keep_media_lines(sdp);
    if (kept.empty())
        return;
    std::lock_guard<std::mutex> guard(s.lock_);
    (is_video ? s.video_ : s.audio_)[stream] = kept;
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

std::string sdp_store::build(int stream)
{
    if (!valid_stream(stream))
        return std::string();
    std::string video, audio;
    {
        sdp_store& s = instance();
        std::lock_guard<std::mutex> guard(s.lock_);
        video = s.video_[stream].empty() ? s.ts_[stream] : s.video_[stream];
        audio = s.audio_[stream];
    }
    const group_config& g = g_group_config[stream / 4];
    const stream_config& st = g.stream[stream % 4];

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
    if (g.rtsp_g711 && g.rtsp_g711_8k) {
        // The G.711 lines end in a bare line feed, as players have always been given.
        if (g.rtsp_g711_mu)
            sdp += "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000/1\n";
        else
            sdp += "m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\n";
        sdp += "a=control:track2\r\n";
    } else if (audio.size() > 5) {
        sdp += audio + "a=control:track2\r\n";
    }
    sdp += "\r\n";
    return sdp;
}
