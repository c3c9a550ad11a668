/*
 * Turns encoded frames into private packets and hands each to the HTTP clients first and then, if
 * wanted, to the UDP forwarder. The video and audio entry points filter their input, fill a header
 * and meet in private_packet_send, which builds the whole packet in one shared buffer and its
 * fragments in a second. One lock is held from the building to the last fragment.
 */
#include "web/private_stream.h"

#include "core/media_words.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "web/private_packet.h"
#include "web/web_server.h"
#include "web/web_settings.h"

namespace {

std::atomic<private_udp_forward> g_forward{nullptr};

// Packets are built on the main thread; the lock keeps the reused buffers safe
// should another thread ever send.
std::mutex g_buffer_mutex;
std::vector<uint8_t> g_packet;
std::vector<uint8_t> g_fragment;

} // namespace

void set_private_udp_forward(private_udp_forward forward) { g_forward = forward; }

void private_packet_send(int stream_settings_id, const private_header& header, const uint8_t* data, int length)
{
    if (length < 0)
        return;
    const bool udp = web_setting_private_udp_wanted(stream_settings_id);
    std::lock_guard<std::mutex> lock(g_buffer_mutex);
    g_packet.resize(private_header_size + size_t(length));
    private_header_write(g_packet.data(), header);
    if (length > 0)
        std::copy(data, data + length, g_packet.begin() + private_header_size);
    web_push_private(header.stream, g_packet.data(), int(g_packet.size()));
    // Read once, so the null test and the calls below use the same pointer even if it is replaced
    // meanwhile. The forwarder runs with the lock held, and the mutex is not recursive, so it must
    // not send another packet from inside the call.
    private_udp_forward forward = g_forward;
    if (!udp || !forward)
        return;
    const int stream = header.stream;
    private_packet_fragment(g_packet.data(), g_packet.size(), web_setting_private_chunk_size(), g_fragment,
                            [forward, stream](const uint8_t* bytes, size_t n) { forward(stream, bytes, int(n)); });
}

void private_push_video(int channel, const coded_frame& frame)
{
    if (web_setting_audio_only() || frame.kind == frame_parameter_sets || channel < 0 || channel > 15 ||
        frame.length < 0)
        return;
    private_header header;
    header.total_length = uint32_t(frame.length) + 16;
    header.type = frame.type == payload_h265 ? private_type_h265 : private_type_h264;
    header.stream = uint8_t(channel);
    header.kind = uint8_t(frame.kind); // the packet format's kind byte holds the frame kind's number
    header.pts = frame.pts;
    private_packet_send(channel, header, frame.data, frame.length);
}

void private_push_audio(int group, const uint8_t* data, int length, int64_t pts, int audio_code, int rate)
{
    if (group < 0 || group > 3 || length < 0)
        return;
    const bool g711_group = web_setting_pte_g711(group);
    // Drops the frame unless code and setting agree: with the setting on only code 110 passes,
    // with it off only the other codes.
    if ((audio_code == private_type_g711) != g711_group)
        return;
    private_header header;
    header.total_length = uint32_t(length) + 16;
    header.type = uint8_t(audio_code);
    header.stream = uint8_t(4 * group);
    // 8000 Hz is stored as 8, and a rate of 0 stays 0.
    header.kind = uint8_t(rate / 1000);
    header.pts = pts;
    private_packet_send(4 * group, header, data, length);
}
