// MPEG-2 program stream packer of one media session: wraps each H.264 frame and
// each G.711 block into one unit (pack header, for a key frame also the system
// header and the stream map, then PES packets) and hands the unit to its handler.
// The header images are built once and copied; only clock fields and the PES
// length change per unit.
#pragma once

#include <cstdint>
#include <vector>

// Receiver of finished units (the RTP packetiser).
class mux_handler {
public:
    virtual int onps(unsigned char* unit, int length, unsigned timestamp) = 0;

protected:
    ~mux_handler() = default;
};

struct ps_pkt_info {
    int built = 0;
    uint32_t scr = 0;
    uint32_t pts = 0;
    unsigned char ps_header[14];
    unsigned char ps_system_header[18];
    unsigned char ps_system_map[24];
    unsigned char pes_header[9];
    unsigned char PTS_TAG[5];
};

// Unit types of ps_make_header.
enum ps_unit_type {
    ps_unit_video = 1,        // pack header, video PES
    ps_unit_audio = 2,        // pack header, audio PES
    ps_unit_video_key = 3,    // pack header, system header, map, video PES
    ps_unit_video_more = 4,   // further video PES
    ps_unit_audio_more = 5,   // further audio PES
};

constexpr int ps_max_pes_payload = 65435 - 8;

// Whether an H.264 frame (four-byte start code first) starts a key unit: its
// first NAL unit is an IDR slice, SEI or a parameter set. Such a unit carries the
// system header and the stream map.
bool ps_key_frame(const unsigned char* frame, int length);

void ps_init_header(unsigned char* header);
void ps_init_system_header(unsigned char* header);
void ps_init_system_map(unsigned char* map, int video_stream_type, int audio_stream_type);
void ps_init_pes_header(unsigned char* header);
void ps_init_pts_tag(unsigned char* tag);
void ps_init_info(ps_pkt_info& info, int video_stream_type, int audio_stream_type);

void ps_set_system_clock_reference_base(unsigned char* header, uint32_t value);
void ps_set_pts(unsigned char* tag, uint32_t value);

int ps_make_packet_header(ps_pkt_info& info, unsigned char* out);
int ps_make_system_header(ps_pkt_info& info, unsigned char* out);
int ps_make_system_map(ps_pkt_info& info, unsigned char* out);
int ps_make_pes_header(ps_pkt_info& info, unsigned char* out, int remaining, int& carried, unsigned char stream_id);
// Writes the headers of one unit type; returns their size (0 for an unknown type).
int ps_make_header(ps_pkt_info& info, unsigned char* out, int remaining, uint32_t timestamp, int unit_type,
                   int& carried);

inline int ps_get_header_size() { return 14; }
inline int ps_get_system_header_size() { return 18; }
inline int ps_get_system_map_size() { return 24; }
inline int ps_get_pes_size() { return 9; }
inline int ps_get_pts_size() { return 5; }

class mux {
public:
    static constexpr int buffer_size = 1048576;
    // The clock of audio units: the stream's own 90 kHz clock, like the video's.
    static constexpr int audio_clock_rate = 90000;

    mux();
    void load(mux_handler* handler) { handler_ = handler; }
    // One H.264 access unit in byte-stream form (four-byte start code first).
    int pushVideo(unsigned char* frame, int length, unsigned timestamp);
    // One G.711 A-law block: the stream map announces it as G.711 (0x90), which
    // GB28181 platforms decode as A-law.
    int pushAudio(unsigned char* block, int length, unsigned timestamp);
    // Wall clock in units of rate per second, wrapping in 32 bits.
    static uint32_t get_timestamp(int rate);

    // Frames dropped because their unit would not fit the buffer.
    unsigned dropped() const { return dropped_; }

private:
    mux_handler* handler_ = nullptr;
    ps_pkt_info info_{};
    std::vector<unsigned char> buffer_;
    unsigned dropped_ = 0;
};
