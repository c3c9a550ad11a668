// FLV writer: file header, onMetaData, codec sequence headers, one tag per frame and
// the end-of-sequence tag.
#include "outputs/flv_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/intfloat.h>
}

#include "outputs/avc_config.h"

namespace {

const option_const flv_flag_names[] = {
    {"aac_seq_header_detect", flv_aac_seq_header_detect},
    {"no_sequence_end", flv_no_sequence_end},
    {"no_metadata", flv_no_metadata},
    {"no_duration_filesize", flv_no_duration_filesize},
    {"add_keyframe_index", flv_add_keyframe_index},
};

// The 5 is the number of entries in flv_flag_names and has to change with that table.
const option_def flv_options[] = {
    {"flvflags", option_type::flags, 0, 0, 2147483647, flv_flag_names, 5},
};

// Tag type bytes of the FLV format; write_tag puts them first in each tag.
enum { tag_audio = 8, tag_video = 9, tag_script = 18 };
// AMF0 type markers, written as the one byte in front of a value.
enum { amf_number = 0, amf_bool = 1, amf_string = 2, amf_ecma_array = 8, amf_object_end = 9 };

// Metadata keys the writer sets itself; the caller's entries of these names are skipped.
const char* const own_keys[] = {
    "width", "height", "videodatarate", "framerate", "videocodecid", "audiodatarate",
    "audiosamplerate", "audiosamplesize", "stereo", "audiocodecid", "duration", "onMetaData",
    "datasize", "lasttimestamp", "totalframes", "hasAudio", "hasVideo", "hasCuePoints",
    "hasMetadata", "hasKeyframes"};

// Falls back to a fixed text, so the result can go straight into a printf.
const char* codec_name(AVCodecID id)
{
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d ? d->name : "unknown";
}

// The cast keeps the low 8 bits, so the wider versions only shift and need no masks. All of them
// write big-endian, as FLV and AMF0 want it: put16 of 0x1234 appends 12 34.
void put8(std::vector<uint8_t>& b, unsigned v) { b.push_back(uint8_t(v)); }
void put16(std::vector<uint8_t>& b, unsigned v) { put8(b, v >> 8), put8(b, v); }
void put24(std::vector<uint8_t>& b, uint32_t v) { put8(b, v >> 16), put16(b, v); }
void put32(std::vector<uint8_t>& b, uint32_t v) { put16(b, v >> 16), put16(b, v); }
void put64(std::vector<uint8_t>& b, uint64_t v) { put32(b, uint32_t(v >> 32)), put32(b, uint32_t(v)); }

// AMF0 name or short string: 16-bit length and bytes (cut at 65535 bytes).
void put_amf_text(std::vector<uint8_t>& b, const char* s)
{
    size_t len = strlen(s);
    if (len > 0xFFFF)
        len = 0xFFFF;
    put16(b, unsigned(len));
    b.insert(b.end(), s, s + len);
}

void put_amf_double(std::vector<uint8_t>& b, double v)
{
    // Always 9 bytes, the marker and the IEEE 754 bits. write_trailer counts on that fixed size
    // when it writes new values over the old ones in place.
    put8(b, amf_number);
    put64(b, av_double2int(v));
}

void put_number_entry(std::vector<uint8_t>& b, const char* name, double v)
{
    put_amf_text(b, name);
    put_amf_double(b, v);
}

// The audio flags byte of a stream, or 0 when FLV cannot carry it.
uint8_t audio_flags(const writer_stream& st)
{
    switch (st.codec_id) {
    case AV_CODEC_ID_AAC:
        // The flags byte is format in the top 4 bits, then 2 bits of rate, 1 of sample size and 1
        // for stereo. AAC has the fixed value 0xAF whatever the stream's real rate and channels
        // are, because players take those from the sequence header.
        return 0xAF;
    case AV_CODEC_ID_PCM_ALAW:
        // Format 7 is A-law and, below, 8 is mu-law, both with the bits for 16-bit mono. These
        // formats imply 8000 Hz, so any other rate yields 0 and check_streams refuses the stream.
        return st.sample_rate == 8000 ? 0x72 : 0;
    case AV_CODEC_ID_PCM_MULAW:
        return st.sample_rate == 8000 ? 0x82 : 0;
    case AV_CODEC_ID_MP3: {
        uint8_t rate;
        switch (st.sample_rate) {
        case 48000:
        // The rate field has no code of its own for 48000, so it shares 3 with 44100.
        case 44100:
            rate = 3;
            break;
        case 22050:
            rate = 2;
            break;
        case 11025:
            rate = 1;
            break;
        default:
            printf("FLV does not support sample rate %d, choose from (44100, 22050, 11025)\n",
                   st.sample_rate);
            return 0;
        }
        // Format 2 is MP3. 44100 Hz stereo gives 0x20 | 0x0C | 0x02 | 1 = 0x2F, and 22050 Hz mono
        // gives 0x2A.
        return uint8_t(0x20 | rate << 2 | 0x02 | (st.channels > 1 ? 1 : 0));
    }
    default:
        printf("Audio codec '%s' not compatible with FLV\n", codec_name(st.codec_id));
        return 0;
    }
}

// The codec id in the low 4 bits of a video tag's first byte; 0 means the codec is refused. FLV
// itself defines 7 for H.264, while 12 for HEVC is a widespread extension.
uint8_t video_tag(AVCodecID id)
{
    return id == AV_CODEC_ID_H264 ? 7 : id == AV_CODEC_ID_HEVC ? 12 : 0;
}

// The order is that of the MPEG-4 sampling frequency index: an entry's position is what goes into
// the AAC configuration, so the table must not be sorted or shortened.
const int aac_rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                           22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

// The flags are stored even when parsing reports an error; the caller gets that result unchanged.
int flv_writer::parse_options(AVDictionary** options)
{
    option_values v;
    int ret = parse_writer_options(flv_options, 1, options, v);
    flags_ = v.get_int("flvflags");
    return ret;
}

// Fills the indexes, codec tag, audio flags and frame rate that the header, metadata and packet
// code read, so it has to run before them. An index of -1 or below means that the file has no such
// stream, and a second stream of a kind is an error.
int flv_writer::check_streams()
{
    for (size_t i = 0; i < streams_.size(); ++i) {
        writer_stream& st = streams_[i];
        if (st.type == AVMEDIA_TYPE_VIDEO) {
            if (video_index_ >= 0) {
                printf("at most one video stream is supported in flv\n");
                return AVERROR(EINVAL);
            }
            if (!video_tag(st.codec_id)) {
                printf("%s codec %s not compatible with flv\n", "Video", codec_name(st.codec_id));
                return AVERROR(ENOSYS);
            }
            video_index_ = int(i);
            video_codec_tag_ = video_tag(st.codec_id);
            if (st.avg_frame_rate.num > 0 && st.avg_frame_rate.den > 0)
                frame_rate_ = av_q2d(st.avg_frame_rate);
        } else if (st.type == AVMEDIA_TYPE_AUDIO) {
            if (audio_index_ >= 0) {
                printf("at most one audio stream is supported in flv\n");
                return AVERROR(EINVAL);
            }
            audio_flags_ = audio_flags(st);
            if (!audio_flags_) {
                printf("%s codec %s not compatible with flv\n", "Audio", codec_name(st.codec_id));
                return AVERROR(ENOSYS);
            }
            audio_index_ = int(i);
        } else {
            printf("Codec type '%s' for stream %d is not compatible with FLV\n",
                   av_get_media_type_string(st.type) ? av_get_media_type_string(st.type) : "unknown",
                   int(i));
            return AVERROR(EINVAL);
        }
        // Tag times are in milliseconds, so packets have to arrive in this time base; write_packet
        // does no scaling.
        st.time_base = AVRational{1, 1000};
    }
    return 0;
}

void flv_writer::write_tag(uint8_t type, int64_t ts, const std::vector<uint8_t>& body)
{
    write_tag(type, ts, std::vector<byte_span>{{body.data(), body.size()}});
}

// Takes the body as a list of spans so that a frame's bytes need not be joined in a buffer first.
// The sizes are summed beforehand because the header carries the total. Only 24 bits of it fit, a
// limit that write_packet checks before it calls.
void flv_writer::write_tag(uint8_t type, int64_t ts, const std::vector<byte_span>& body)
{
    size_t size = 0;
    for (const byte_span& part : body)
        size += part.size;
    // The time's low 24 bits come first and bits 24 to 30 follow in the extension byte: 0x01020304
    // is stored as 02 03 04 01.
    const uint8_t header[11] = {type,
                                uint8_t(size >> 16),
                                uint8_t(size >> 8),
                                uint8_t(size),
                                uint8_t(ts >> 16),
                                uint8_t(ts >> 8),
                                uint8_t(ts),
                                uint8_t((ts >> 24) & 0x7F),
                                0,
                                0,
                                0};  // stream id
    write_bytes(header, sizeof header);
    for (const byte_span& part : body)
        if (part.size > 0)
            write_bytes(part.data, part.size);
    // PreviousTagSize covers the 11 header bytes and the body but not itself: a 100-byte body
    // gives 111.
    const uint32_t tag_size = uint32_t(size + 11);
    const uint8_t trailer[4] = {uint8_t(tag_size >> 24), uint8_t(tag_size >> 16), uint8_t(tag_size >> 8),
                                uint8_t(tag_size)};
    write_bytes(trailer, sizeof trailer);
}

void flv_writer::write_metadata(int64_t ts)
{
    std::vector<uint8_t> b;
    put8(b, amf_string);
    put_amf_text(b, "onMetaData");
    put8(b, amf_ecma_array);
    // The number of entries is known only at the end, so four zero bytes hold its place and are
    // overwritten before the tag goes out. Every entry added below has to raise count as well.
    size_t count_at = b.size();
    put32(b, 0);
    uint32_t count = 0;

    size_t duration_at = 0, filesize_at = 0;
    put_amf_text(b, "duration");
    // Points at the value's type marker, behind the name, since write_trailer replaces marker and
    // number together. The value written now is in whole seconds, by integer division: 2500000 us
    // gives 2.
    duration_at = b.size();
    put_amf_double(b, double(setup_.duration_us / 1000000));
    ++count;
    if (video_index_ >= 0) {
        const writer_stream& v = streams_[size_t(video_index_)];
        put_number_entry(b, "width", v.width);
        put_number_entry(b, "height", v.height);
        put_number_entry(b, "videodatarate", double(v.bit_rate) / 1024.0);
        count += 3;
        // The rate stays 0 when the stream gave no usable average, and the entry is then left out.
        if (frame_rate_ != 0) {
            put_number_entry(b, "framerate", frame_rate_);
            ++count;
        }
        put_number_entry(b, "videocodecid", video_codec_tag_);
        ++count;
    }
    if (audio_index_ >= 0) {
        const writer_stream& a = streams_[size_t(audio_index_)];
        put_number_entry(b, "audiodatarate", double(a.bit_rate) / 1024.0);
        put_number_entry(b, "audiosamplerate", a.sample_rate);
        put_number_entry(b, "audiosamplesize", a.codec_id == AV_CODEC_ID_PCM_U8 ? 8 : 16);
        put_amf_text(b, "stereo");
        put8(b, amf_bool);
        put8(b, a.channels == 2);
        // The format bits of the flags byte: 0xAF gives 10, the id of AAC.
        put_number_entry(b, "audiocodecid", audio_flags_ >> 4);
        count += 5;
    }
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks the whole
    // dictionary. Values go out as strings, whatever they hold.
    while ((e = av_dict_get(setup_.metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        bool own = false;
        for (const char* k : own_keys)
            own = own || strcmp(e->key, k) == 0;
        if (own) {
            printf("Ignoring metadata for %s\n", e->key);
            continue;
        }
        put_amf_text(b, e->key);
        put8(b, amf_string);
        put_amf_text(b, e->value);
        ++count;
    }
    put_amf_text(b, "filesize");
    filesize_at = b.size();
    put_amf_double(b, 0);
    ++count;
    // An empty name followed by the end marker closes an AMF0 array.
    put16(b, 0);
    put8(b, amf_object_end);
    for (int i = 0; i < 4; ++i)
        b[count_at + size_t(i)] = uint8_t(count >> (24 - 8 * i));

    // The body begins 11 bytes after the current position, behind the tag header. The position has
    // to be read before write_tag moves it. With the tag at 13, duration_at of 28 would lie at
    // file offset 52.
    int64_t tag_data = avio_tell(setup_.io) + 11;
    duration_offset_ = tag_data + int64_t(duration_at);
    filesize_offset_ = tag_data + int64_t(filesize_at);
    write_tag(tag_script, ts, b);
}

// Writes the decoder setup of one stream as its own tag. Codecs that need none, such as MP3 and
// the PCM kinds, pass through without output and return 0.
int flv_writer::write_sequence_header(size_t index, int64_t ts)
{
    const writer_stream& st = streams_[index];
    std::vector<uint8_t> b;
    if (st.codec_id == AV_CODEC_ID_AAC) {
        put8(b, audio_flags_);
        put8(b, 0);  // AACPacketType: sequence header
        if (st.extradata.empty() && (flags_ & flv_aac_seq_header_detect)) {
            int index_rate = 0;
            while (index_rate < 12 && aac_rates[index_rate] != st.sample_rate)
                ++index_rate;
            // Two bytes hold 5 bits of object type, 4 of rate index and 4 of channels, so the
            // index is split across them. 48000 Hz (index 3) in stereo gives 0x10 | 1 = 0x11 and
            // 0x80 | 0x10 = 0x90.
            uint8_t c0 = uint8_t(2 << 3 | index_rate >> 1);  // AAC-LC
            uint8_t c1 = uint8_t((index_rate & 1) << 7 | (st.channels & 0xF) << 3);
            printf("AAC sequence header: %02x %02x.\n", c0, c1);
            put8(b, c0);
            put8(b, c1);
        } else {
            b.insert(b.end(), st.extradata.begin(), st.extradata.end());
        }
        write_tag(tag_audio, ts, b);
    } else if (st.codec_id == AV_CODEC_ID_H264 || st.codec_id == AV_CODEC_ID_HEVC) {
        std::vector<uint8_t> record;
        bool ok = st.codec_id == AV_CODEC_ID_H264
                      ? build_avcc(st.extradata.data(), st.extradata.size(), record)
                      : build_hvcc(st.extradata.data(), st.extradata.size(), record);
        if (!ok) {
            printf("%s parameter sets missing or unreadable in the extradata\n",
                   codec_name(st.codec_id));
            return AVERROR_INVALIDDATA;
        }
        // 0x10 marks a key frame: 0x17 for H.264 and 0x1C for HEVC. The three zero bytes further
        // down are the composition time, which has no meaning for a header.
        put8(b, uint8_t(video_codec_tag_ | 0x10));
        put8(b, 0);  // packet type: sequence header
        put24(b, 0);
        b.insert(b.end(), record.begin(), record.end());
        write_tag(tag_video, ts, b);
    }
    return 0;
}

int flv_writer::write_header()
{
    int ret = check_streams();
    if (ret < 0)
        return ret;
    // Build the sequence headers' records first, so that a bad one fails the open
    // before any byte is written.
    for (const writer_stream& st : streams_) {
        std::vector<uint8_t> record;
        if (st.codec_id == AV_CODEC_ID_HEVC && !build_hvcc(st.extradata.data(), st.extradata.size(), record)) {
            printf("%s parameter sets missing or unreadable in the extradata\n", codec_name(st.codec_id));
            return AVERROR_INVALIDDATA;
        }
        if (st.codec_id == AV_CODEC_ID_H264 && !build_avcc(st.extradata.data(), st.extradata.size(), record)) {
            printf("%s parameter sets missing or unreadable in the extradata\n", codec_name(st.codec_id));
            return AVERROR_INVALIDDATA;
        }
    }
    // -1 stands for no frame yet, which write_trailer turns into time 0.
    last_ts_.assign(streams_.size(), -1);
    frames_.assign(streams_.size(), 0);

    std::vector<uint8_t> h = {'F', 'L', 'V', 1};
    // Bit 2 announces audio and bit 0 video, so a file with both carries 5. The 9 after it is the
    // length of this header without the PreviousTagSize.
    put8(h, (audio_index_ >= 0 ? 4 : 0) | (video_index_ >= 0 ? 1 : 0));
    put32(h, 9);
    put32(h, 0);  // PreviousTagSize0
    write_bytes(h.data(), h.size());
    if (!(flags_ & flv_no_metadata))
        write_metadata(0);
    // The sequence headers go right before the first frame, with its time: a
    // writer that continues an earlier one's stream starts far from 0, and a
    // player takes a header stamped 0 there for a step back in time.
    sequence_headers_pending_ = true;
    return 0;
}

int flv_writer::write_sequence_headers(int64_t ts)
{
    // Cleared before the loop, so that neither a later packet nor write_trailer writes the headers
    // a second time.
    sequence_headers_pending_ = false;
    for (size_t i = 0; i < streams_.size(); ++i) {
        const int ret = write_sequence_header(i, ts);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int flv_writer::write_packet(const writer_packet& pkt)
{
    const size_t index = size_t(pkt.stream_index);
    const writer_stream& st = streams_[index];
    const bool video = st.type == AVMEDIA_TYPE_VIDEO;
    const bool length_prefixed = st.codec_id == AV_CODEC_ID_H264 || st.codec_id == AV_CODEC_ID_HEVC;
    // Bytes in front of the payload: flags and packet type for AAC, those two and a 24-bit
    // composition time for H.264 and HEVC, the flags byte alone for the others.
    size_t flags_size = st.codec_id == AV_CODEC_ID_AAC ? 2 : length_prefixed ? 5 : 1;

    if (pkt.dts == AV_NOPTS_VALUE)
        return AVERROR(EINVAL);  // FLV tags need a time stamp
    // Holds the first packet's dts negated, across all streams: a first dts of 5000 sets -5000.
    // Any later packet below 5000 is refused, and duration is counted from that point. The tags
    // themselves keep the unshifted time.
    if (delay_ == AV_NOPTS_VALUE)
        delay_ = -pkt.dts;
    if (pkt.dts < -delay_) {
        printf("Packets are not in the proper order with respect to DTS\n");
        return AVERROR(EINVAL);
    }
    if (!video && pkt.size == 0)
        return AVERROR(EINVAL);
    if (sequence_headers_pending_) {
        // A first dts below 0 stamps the headers 0.
        const int ret = write_sequence_headers(std::max<int64_t>(pkt.dts, 0));
        if (ret < 0)
            return ret;
    }

    const uint8_t* data = pkt.data;
    size_t size = size_t(pkt.size);
    // The frame's bytes as they go into the tag: Annex B units each behind its
    // 4-byte length, anything else as it is.
    std::vector<nal_unit> units;
    // Extradata starting with 1 is already an avcC or hvcC record, whose frames carry length
    // prefixes, so they go through unsplit. Otherwise each start code gives way to a 4-byte
    // length: units of 10 and 500 bytes make size 518.
    if (length_prefixed && !(st.extradata.size() > 0 && st.extradata[0] == 1) &&
        starts_with_start_code(data, size)) {
        units = split_annexb(data, size);
        size = 0;
        for (const nal_unit& n : units)
            size += 4 + n.size;
    } else if (st.codec_id == AV_CODEC_ID_AAC && size > 2 && data[0] == 0xFF &&
               (data[1] & 0xF0) == 0xF0) {
        // Twelve set bits at the start are the sync word of an ADTS header, which FLV does not
        // carry. On a stream's first frame this is an error; on a later one it is only logged and
        // the frame is still written.
        if (frames_[index] == 0) {
            printf("Malformed AAC bitstream detected: use the audio bitstream filter "
                   "'aac_adtstoasc' to fix it ('-bsf:a aac_adtstoasc' option with ffmpeg)\n");
            return AVERROR_INVALIDDATA;
        }
        printf("aac bitstream error\n");
    }
    // The tag's size field has 24 bits. The test comes after the split because the length prefixes
    // can make the frame larger than the packet.
    if (size + flags_size >= (1u << 24)) {
        printf("Too large packet with size %u >= %u\n", unsigned(size + flags_size), 1u << 24);
        return AVERROR(EINVAL);
    }

    uint8_t head[5];
    size_t head_size = 0;
    if (video) {
        // The top half is the frame type, 1 for key and 2 for others: H.264 gives 0x17 or 0x27,
        // HEVC 0x1C or 0x2C.
        head[head_size++] = uint8_t(video_codec_tag_ | (pkt.key ? 0x10 : 0x20));
        head[head_size++] = 1;  // packet type: coded frames
        // Composition time is how much later than its dts a frame is shown: pts 120 and dts 80
        // give 40, stored as 00 00 28. A packet without pts counts as 0.
        const uint32_t cts = uint32_t(pkt.pts != AV_NOPTS_VALUE ? pkt.pts - pkt.dts : 0) & 0xFFFFFF;
        head[head_size++] = uint8_t(cts >> 16);
        head[head_size++] = uint8_t(cts >> 8);
        head[head_size++] = uint8_t(cts);
    } else {
        head[head_size++] = audio_flags_;
        if (st.codec_id == AV_CODEC_ID_AAC)
            head[head_size++] = 1;  // AACPacketType: raw frame
    }
    parts_.clear();
    parts_.push_back({head, head_size});
    if (!units.empty()) {
        // Sized in full before the loop, because parts_ keeps pointers into it and growing it
        // later would leave them dangling.
        lengths_.resize(4 * units.size());
        for (size_t i = 0; i < units.size(); ++i) {
            uint8_t* length = lengths_.data() + 4 * i;
            const uint32_t n = uint32_t(units[i].size);
            length[0] = uint8_t(n >> 24);
            length[1] = uint8_t(n >> 16);
            length[2] = uint8_t(n >> 8);
            length[3] = uint8_t(n);
            parts_.push_back({length, 4});
            parts_.push_back({units[i].data, units[i].size});
        }
    } else if (!length_prefixed || size > 0) {
        parts_.push_back({data, size});
    }
    write_tag(video ? tag_video : tag_audio, pkt.dts, parts_);

    int64_t pts = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
    // Kept as the largest end seen, since pts can go back from one packet to the next when frames
    // are reordered. With a first dts of 1000, pts 1040 and duration 40 give 40 + 40 = 80.
    duration_ms_ = std::max(duration_ms_, pts + delay_ + pkt.duration);
    last_ts_[index] = std::max(last_ts_[index], pkt.dts);
    ++frames_[index];
    // AVIOContext keeps its write error, so a failure inside write_tag shows up here although
    // write_tag returns nothing.
    return setup_.io->error < 0 ? setup_.io->error : 0;
}

int flv_writer::write_trailer()
{
    // A writer that never had a frame still leaves its headers.
    if (sequence_headers_pending_) {
        const int ret = write_sequence_headers(0);
        if (ret < 0)
            return ret;
    }
    if (!(flags_ & flv_no_sequence_end)) {
        for (size_t i = 0; i < streams_.size(); ++i) {
            if (streams_[i].codec_id != AV_CODEC_ID_H264 && streams_[i].codec_id != AV_CODEC_ID_HEVC)
                continue;
            // The H.264 value 0x17 for both codecs, as players expect it. A stream that
            // never wrote a frame ends at time 0.
            std::vector<uint8_t> b = {0x17, 0x02, 0, 0, 0};
            write_tag(tag_video, std::max<int64_t>(last_ts_[i], 0), b);
        }
    }
    // Without metadata there are no offsets to go back to, and flv_no_duration_filesize leaves the
    // values as they were first written.
    if (flags_ & (flv_no_metadata | flv_no_duration_filesize))
        return 0;
    AVIOContext* io = setup_.io;
    // Read after the last tag, so it serves both as the file size to store and as the place to
    // return to.
    int64_t end = avio_tell(io);
    std::vector<uint8_t> v;
    // An output that cannot seek is no failure: the message is printed, the first values stay, and
    // the trailer still returns 0.
    if (avio_seek(io, duration_offset_, SEEK_SET) < 0) {
        printf("Failed to update header with correct duration.\n");
    } else {
        // Milliseconds to seconds with the fraction kept: 12345 becomes 12.345.
        put_amf_double(v, double(duration_ms_) / 1000.0);
        avio_write(io, v.data(), int(v.size()));
    }
    v.clear();
    if (avio_seek(io, filesize_offset_, SEEK_SET) < 0) {
        printf("Failed to update header with correct filesize.\n");
    } else {
        put_amf_double(v, double(end));
        avio_write(io, v.data(), int(v.size()));
    }
    // Puts the position back behind the last tag, so that what follows does not land in the
    // metadata.
    avio_seek(io, end, SEEK_SET);
    return 0;
}
