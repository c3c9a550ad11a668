// Who plays which stream over unicast RTSP: per stream, the clients that sent PLAY
// with their ports or interleaved channels, peer address, transport and whether
// they still wait for a key picture. The server adds and removes on its dispatch
// thread; the sending thread works on copies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

// How a session's RTP reaches its client: inside interleaved frames on its RTSP
// connection, to its own UDP ports, or to the stream's multicast group; none
// before a SETUP was answered.
enum class rtp_transport : int8_t { none, interleaved_tcp, unicast_udp, multicast };

struct play_record {
    uint32_t session = 0;
    int32_t video_rtp = -1, video_rtcp = -1;
    int32_t audio_rtp = -1, audio_rtcp = -1; // audio_rtp -1: no audio track set up
    uint32_t peer_address = 0;               // IPv4, host order
    rtp_transport transport = rtp_transport::interleaved_tcp; // interleaved TCP or unicast UDP
    uint32_t wait_key_frame = 1;             // no key picture sent to the client yet
    uint32_t reports_due = 0;                // a client not yet sent its first packet
    // The signatures of the audio (0) and video (1) sections of the description
    // the client was given (sdp_store::track_signature).
    uint64_t described[2] = {0, 0};
};

class play_registry {
public:
    static constexpr int stream_count = 16;
    using play_list = std::map<uint32_t, play_record>;

    static play_registry& instance();

    // Inserts unless the session is already in the stream's list (which then keeps
    // its record).
    void add(int stream, const play_record& record);
    play_list snapshot(int stream);
    bool remove(int stream, uint32_t session);
    void remove_all(uint32_t session);
    void clear_wait(int stream, uint32_t session);
    // Makes the client wait for the next key picture again (its packets had to be
    // dropped, so what follows until then could not be decoded).
    void rearm_wait(int stream, uint32_t session);
    // The same for every client of the stream (its encoder restarted).
    void rearm_all(int stream);
    // Clears the record's reports_due; whether it was set.
    bool take_reports_due(int stream, uint32_t session);
    // The first stream whose list holds the session, else -1.
    int stream_of(uint32_t session);

private:
    play_registry() = default;
    struct list {
        std::mutex mutex;
        play_list records;
    };
    // A stream outside 0..15 addresses list 0.
    list& at(int stream) { return lists_[stream >= 0 && stream < stream_count ? stream : 0]; }
    void set_wait(int stream, uint32_t session, uint32_t wait);

    list lists_[stream_count];
};
