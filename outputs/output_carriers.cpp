/*
 * Passes what the muxers produce to its receivers: live stream sinks, the output manager, the RTSP
 * clients and the recorder. Most carriers first offer their unit to the innermost hold of the
 * calling thread, which copies it and ends the call there; without a hold, the unit is shown to
 * the tap and delivered at once. When a hold ends, it calls the same carriers again for each kept
 * unit, so these then either deliver or pass the unit to the next outer hold. The innermost
 * pointer is per thread, so units from other threads are not held back.
 */
#include "outputs/output_carriers.h"

#include "core/media_words.h"
#include "core/receiver_slot.h"
#include "core/settings.h"
#include "core/shared_buffer.h"
#include "outputs/disk_recorder.h"
#include "outputs/muxer_manager.h"
#include "outputs/output_links.h"
#include "outputs/rtsp_server.h"

#include <atomic>

namespace {

std::atomic<carrier_tap> watcher{nullptr};

// The innermost hold of this thread, null while none exists.
thread_local carrier_hold* innermost = nullptr;

// Readers take a shared_ptr from these slots, so the receivers in use stay alive until the call
// returns, even if others are set meanwhile.
receiver_slot<live_stream_sinks> live_sinks;
receiver_slot<opus_header_source> opus_source;

std::shared_ptr<const live_stream_sinks> sinks() { return live_sinks.get(); }

// TS bytes to the live streams.
void hand_on_ts_live(int stream, const uint8_t* data, int length)
{
    // Asked before the tap, so that the tap sees a unit once, at delivery, and not again for each
    // nested hold it goes through.
    if (carrier_hold::keep(carrier_unit::ts_live, stream, data, length))
        return;
    tap_carrier(carrier_unit::ts_live, stream, data, length);
    if (auto live = sinks(); live && live->ts)
        live->ts(stream, data, length);
}

// A TS chunk to the stream's TS fan-out (UDP, SRT, TS over RTP).
void hand_on_ts(int stream, const uint8_t* data, int length)
{
    if (carrier_hold::keep(carrier_unit::ts_chunk, stream, data, length))
        return;
    tap_carrier(carrier_unit::ts_chunk, stream, data, length);
    muxer_manager::instance().push_ts(stream, data, length);
}

} // namespace

void set_live_stream_sinks(live_stream_sinks s) { live_sinks.set(std::move(s)); }

void set_opus_header_source(opus_header_source source) { opus_source.set(std::move(source)); }

int group_opus_header(int group, uint8_t* buffer, int* length)
{
    std::shared_ptr<const opus_header_source> source = opus_source.get();
    // Without a source the result is -1; the slot opening an Opus output takes only a positive
    // result as the header's length.
    return source && *source ? (*source)(group, buffer, length) : -1;
}

void set_carrier_tap(carrier_tap tap) { watcher.store(tap); }

void tap_carrier(carrier_unit unit, int stream, const uint8_t* data, int length, int flag, uint32_t duration_ms,
                 uint64_t sequence)
{
    carrier_tap tap = watcher.load(std::memory_order_relaxed);
    if (tap)
        tap(carrier_event{unit, stream, data, length, flag, duration_ms, sequence});
}

carrier_hold::carrier_hold() : outer_(innermost) { innermost = this; }

carrier_hold::~carrier_hold()
{
    // Must come before the loop: otherwise the carriers called below would keep their units in
    // this same hold, growing units_ while it is being walked and delivering nothing.
    innermost = outer_;
    for (const kept& k : units_) {
        const uint8_t* data = bytes_.data() + k.offset;
        switch (k.unit) {
        case carrier_unit::ts_chunk: hand_on_ts(k.stream, data, k.length); break;
        case carrier_unit::ts_live: hand_on_ts_live(k.stream, data, k.length); break;
        case carrier_unit::rtp_ts_packet: forward_muxer_data(k.stream, data, k.length); break;
        case carrier_unit::flv_unit: forward_web_data(k.stream, data, k.length, k.flag); break;
        // For a segment the flag is an index into segments_, not a flag for the receiver.
        case carrier_unit::hls_segment: forward_stream_event(k.stream, segments_[size_t(k.flag)]); break;
        case carrier_unit::rtsp_video: forward_rtsp_packet(k.stream, 1, data, k.length); break;
        case carrier_unit::rtsp_audio: forward_rtsp_packet(k.stream, 0, data, k.length); break;
        }
    }
}

bool carrier_hold::keep(carrier_unit unit, int stream, const uint8_t* data, int length, int flag)
{
    carrier_hold* hold = innermost;
    if (!hold)
        return false;
    // An offset is stored, not a pointer, because bytes_ may move as it grows. Units of 1316 and
    // 188 bytes get offsets 0 and 1316, and the next one 1504.
    const size_t offset = hold->bytes_.size();
    if (length > 0)
        hold->bytes_.insert(hold->bytes_.end(), data, data + length);
    // A unit without bytes is still recorded, with length 0, so its call is repeated in its place.
    hold->units_.push_back(kept{unit, stream, offset, length > 0 ? length : 0, flag});
    return true;
}

bool carrier_hold::keep_segment(int stream, const orla::shared_buffer& segment)
{
    carrier_hold* hold = innermost;
    if (!hold)
        return false;
    hold->segments_.push_back(segment);
    // The index holds only within this hold: the third segment kept gets 2, and a segment passed
    // to an outer hold gets a new index there.
    hold->units_.push_back(kept{carrier_unit::hls_segment, stream, 0, 0, int(hold->segments_.size() - 1)});
    return true;
}

void on_ts_data(int stream, const uint8_t* data, int length)
{
    on_ts_live(stream, data, length);
    on_ts_chunk(stream, data, length);
}

void on_ts_live(int stream, const uint8_t* data, int length)
{
    if (data)
        hand_on_ts_live(stream, data, length);
}

void on_ts_chunk(int stream, const uint8_t* data, int length)
{
    if (data)
        hand_on_ts(stream, data, length);
    // The recorder is called directly, past any hold, and also when data is null, which the
    // fan-out above skips.
    if (g_system_config.file_record_type == output_http_ts)
        record_ts_write(stream, data, length);
}

void forward_muxer_data(int stream, const uint8_t* packet, int length)
{
    if (carrier_hold::keep(carrier_unit::rtp_ts_packet, stream, packet, length))
        return;
    tap_carrier(carrier_unit::rtp_ts_packet, stream, packet, length);
    muxer_manager::instance().push_rtp_packet(stream, packet, length);
}

void forward_web_data(int stream, const uint8_t* data, int length, int flag)
{
    if (carrier_hold::keep(carrier_unit::flv_unit, stream, data, length, flag))
        return;
    tap_carrier(carrier_unit::flv_unit, stream, data, length, flag);
    if (auto live = sinks(); live && live->flv)
        live->flv(stream, data, length, flag);
}

void forward_stream_event(int stream, const orla::shared_buffer& segment)
{
    if (carrier_hold::keep_segment(stream, segment))
        return;
    // The segment must have a buffer, as it is read here without a check. Its aux[1] goes out as
    // the flag, aux[0] as the duration in ms and pts as the sequence number.
    tap_carrier(carrier_unit::hls_segment, stream, segment.buf->data, int(segment.buf->size), int(segment.aux[1]),
                segment.aux[0],
                uint64_t(segment.pts));
    if (auto live = sinks(); live && live->hls_segment)
        live->hls_segment(stream, segment);
    muxer_manager::instance().push_hls_segment(stream, segment);
}

void forward_rtsp_packet(int stream, int video, const uint8_t* packet, int length)
{
    // The unit records which of the two it was, so that a hold can repeat the call with the right
    // video argument.
    const carrier_unit unit = video ? carrier_unit::rtsp_video : carrier_unit::rtsp_audio;
    if (carrier_hold::keep(unit, stream, packet, length))
        return;
    tap_carrier(unit, stream, packet, length);
    rtsp_send_packet(stream, video, packet, length);
}

void forward_private_packet(int stream, const uint8_t* data, int length)
{
    // Goes past both hold and tap: the manager gets the fragment within this call, even while a
    // hold exists.
    muxer_manager::instance().push_private_udp(stream, data, length);
}

// No output of the unit produces fMP4 fragments, so nothing reaches this today.
void on_fmp4_data(int stream, const uint8_t* data, int length, fmp4_unit_kind kind)
{
    if (data) {
        if (auto live = sinks(); live && live->fmp4)
            live->fmp4(stream, data, length, kind);
    }
    if (g_system_config.file_record_type == output_fmp4)
        record_fmp4_write(stream, data, length, kind);
}
