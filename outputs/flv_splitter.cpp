/*
 * Cuts the FLV bytes of up to 16 streams into whole tags and passes them to forward_web_data.
 * flv_splitter_write sets the 13-byte file header aside, queues the rest in the stream's ring and
 * takes out tags as they become complete; a partial tag waits there for the next call. The first
 * tags after a reset are gathered behind the file header and sent as one block, later ones go
 * singly with a flag. The two tag helpers at the end work on finished tags and touch none of this
 * state.
 */
#include "outputs/flv_splitter.h"

#include <vector>

#include "core/byte_ring.h"
#include "core/settings.h"
#include "outputs/muxer_params.h"
#include "outputs/output_carriers.h"

namespace {

constexpr int stream_count = 16;
constexpr unsigned ring_limit = 0x800000;  // unparsed bytes kept at most
constexpr size_t file_header_size = 13;    // FLV header and PreviousTagSize0

struct flv_split_state {
    circular_buffer ring{circular_buffer::default_capacity};
    bool header_taken = false;
    std::vector<uint8_t> header;
    int header_tags_left = 3;
    bool started = false;
};

flv_split_state* states()
{
    // Built on the first call and never deleted, so the states last as long as the process.
    static flv_split_state* all = [] {
        auto* s = new flv_split_state[stream_count];
        for (int i = 0; i < stream_count; ++i)
            s[i].ring.reset();
        return s;
    }();
    return all;
}

flv_split_state& state_of(int stream)
{
    return states()[stream >= 0 && stream < stream_count ? stream : 0];
}

void reset_state(flv_split_state& s)
{
    s.header_tags_left = 3;
    s.started = false;
    s.header_taken = false;
    s.header.clear();
    s.ring.reset();
}

// Tags that form the header block: onMetaData, the video sequence header unless
// the outputs carry audio only, the audio sequence header when the group has audio
// and the outputs are not video-only.
int header_tag_count(int stream)
{
    // The count starts at 1 for onMetaData. Streams come in groups of four, so stream 6 asks about
    // the audio of group 1.
    int count = 1;
    if (!g_system_config.audio_only)
        ++count;
    if (!g_system_config.video_only && group_has_audio(stream / 4))
        ++count;
    return count;
}

// Appends to the ring, doubling it once when the bytes do not fit.
void append(circular_buffer& ring, const uint8_t* data, size_t length)
{
    if (ring.write(data, length) != 0) {
        ring.double_buffer();
        ring.write(data, length);
    }
}

} // namespace

int flv_splitter_write(int stream, const uint8_t* data, int length)
{
    if (stream < 0 || stream >= stream_count || !data || length <= 0)
        return 0;
    flv_split_state& s = state_of(stream);
    // The count is taken from the settings at the first write after a reset; later changes to them
    // wait for the next reset.
    if (!s.started) {
        s.started = true;
        s.header_tags_left = header_tag_count(stream);
    }
    if (!s.header_taken && length > 12) {
        s.header_taken = true;
        s.header.assign(data, data + file_header_size);
        data += file_header_size;
        length -= int(file_header_size);
    }
    if (s.ring.size() > ring_limit)
        s.ring.reset();
    append(s.ring, data, size_t(length));

    uint8_t head[12];
    std::vector<uint8_t> tag;
    while (s.ring.size() > 14) {
        s.ring.peek(head, sizeof head);
        // The 24-bit body size plus 11 bytes of tag header and 4 of PreviousTagSize: size bytes 00
        // 01 2C give 300 + 15 = 315.
        size_t tag_length = (size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3]) + 15;
        if (s.ring.size() < tag_length)
            break;
        tag.resize(tag_length);
        s.ring.read(tag.data(), tag_length);
        if (s.header_tags_left > 0) {
            s.header.insert(s.header.end(), tag.begin(), tag.end());
            if (--s.header_tags_left == 0) {
                forward_web_data(stream, s.header.data(), int(s.header.size()), flv_unit_header);
                s.header.clear();
            }
            continue;
        }
        int flag = flv_unit_other;
        // Type 9 is video, and the high half of its first body byte is the frame type: 0x17 counts
        // as key, 0x27 does not.
        if (head[0] == 9)
            flag = (head[11] >> 4) == 1 ? flv_unit_key_video : flv_unit_video;
        forward_web_data(stream, tag.data(), int(tag.size()), flag);
    }
    return 0;
}

void flv_splitter_reset_one(int stream) { reset_state(state_of(stream)); }

void flv_splitter_reset_all()
{
    for (int i = 0; i < stream_count; ++i)
        reset_state(states()[i]);
}

void flv_splitter_reset_group(int group)
{
    if (group < 0 || group > 3)
        return;
    for (int i = 0; i < 4; ++i)
        flv_splitter_reset_one(4 * group + i);
}

uint32_t flv_tag_time(const uint8_t* data, size_t length)
{
    if (!data || length < 11)
        return 0;
    // The extension byte at offset 7 holds the top 8 bits: 00 00 05 with extension 01 reads as
    // 0x01000005.
    return uint32_t(data[7]) << 24 | uint32_t(data[4]) << 16 | uint32_t(data[5]) << 8 | data[6];
}

void flv_restamp_tags(uint8_t* data, size_t length, uint32_t time)
{
    size_t at = 0;
    while (data && at + 11 <= length) {
        uint8_t* tag = data + at;
        const size_t whole = (size_t(tag[1]) << 16 | size_t(tag[2]) << 8 | tag[3]) + 15;
        if (whole > length - at)
            break;
        tag[4] = uint8_t(time >> 16);
        tag[5] = uint8_t(time >> 8);
        tag[6] = uint8_t(time);
        tag[7] = uint8_t(time >> 24);
        at += whole;
    }
}
