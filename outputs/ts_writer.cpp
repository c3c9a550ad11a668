// MPEG-TS writer: options, stream set-up, packets to PES and the service information.
#include "outputs/ts_writer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "outputs/output_continuity.h"
#include "outputs/ts_payload.h"
#include "outputs/writer_options.h"

namespace {

// Source of the current time for write_tdt; while it is null, time() is used.
time_t (*g_clock)() = nullptr;

const option_const service_types[] = {
    {"digital_tv", 1},
    {"digital_radio", 2},
    {"teletext", 3},
    {"advanced_codec_digital_radio", 10},
    {"mpeg2_digital_hdtv", 17},
    {"advanced_codec_digital_sdtv", 22},
    {"advanced_codec_digital_hdtv", 25},
    {"hevc_digital_hdtv", 31},
};
const option_const ts_flag_names[] = {
    {"resend_headers", ts_resend_headers},
    {"latm", ts_latm},
    {"pat_pmt_at_frames", ts_pat_pmt_at_frames},
    {"system_b", ts_system_b},
    {"initial_discontinuity", ts_initial_discontinuity},
};

// The last number of a row with a name table is the number of entries in that table (8 or 5) and
// has to follow any change to it. The INT_MAX defaults of pat_period and sdt_period stand for "not
// set": write_header compares them with half that value. A default of -1 for mpegts_m2ts_mode lets
// write_header decide by the URL.
const option_def ts_options[] = {
    {"mpegts_transport_stream_id", option_type::integer, 1, 1, 65535, nullptr, 0},
    {"mpegts_original_network_id", option_type::integer, 0xFF01, 1, 65535, nullptr, 0},
    {"mpegts_service_id", option_type::integer, 1, 1, 65535, nullptr, 0},
    {"mpegts_service_type", option_type::integer, 1, 1, 255, service_types, 8},
    {"mpegts_pmt_start_pid", option_type::integer, 0x1000, 16, 7936, nullptr, 0},
    {"mpegts_start_pid", option_type::integer, 0x100, 16, 3840, nullptr, 0},
    {"mpegts_m2ts_mode", option_type::boolean, -1, -1, 1, nullptr, 0},
    {"muxrate", option_type::integer, 1, 0, INT_MAX, nullptr, 0},
    {"pes_payload_size", option_type::integer, 2930, 0, INT_MAX, nullptr, 0},
    {"mpegts_flags", option_type::flags, 0, 0, INT_MAX, ts_flag_names, 5},
    {"resend_headers", option_type::integer, 0, 0, INT_MAX, nullptr, 0},
    {"mpegts_copyts", option_type::boolean, -1, -1, 1, nullptr, 0},
    {"tables_version", option_type::integer, 0, 0, 31, nullptr, 0},
    {"omit_video_pes_length", option_type::boolean, 1, 0, 1, nullptr, 0},
    {"pcr_period", option_type::integer, 20, 0, INT_MAX, nullptr, 0},
    {"pat_period", option_type::real, INT_MAX, 0, INT_MAX, nullptr, 0},
    {"sdt_period", option_type::real, INT_MAX, 0, INT_MAX, nullptr, 0},
    {"time_zone", option_type::integer, 0, -12, 24, nullptr, 0},
};

// PTS or DTS in the 5-byte form of a PES header, behind its 4-bit prefix.
void write_timestamp(uint8_t*& q, int prefix, int64_t ts)
{
    *q++ = uint8_t(prefix << 4 | ((ts >> 30) & 7) << 1 | 1);
    unsigned v = unsigned(((ts >> 15) & 0x7FFF) << 1 | 1);
    *q++ = uint8_t(v >> 8);
    *q++ = uint8_t(v);
    v = unsigned((ts & 0x7FFF) << 1 | 1);
    *q++ = uint8_t(v >> 8);
    *q++ = uint8_t(v);
}

// Adaptation field helpers on a packet being built.
void set_af_flag(uint8_t* buf, uint8_t flag)
{
    // The first flag creates the field: length 1, covering just the flags byte. This overwrites
    // buf[4] and buf[5], so flags have to be set before any payload or PES header is placed.
    if (!(buf[3] & 0x20)) {
        buf[3] |= 0x20;
        buf[4] = 1;
        buf[5] = 0;
    }
    buf[5] |= flag;
}

// buf[4] is the adaptation field's length, not counting itself: length 1 gives offset 6, and
// length 7, once a PCR is in, gives offset 12.
uint8_t* payload_start(uint8_t* buf) { return buf[3] & 0x20 ? buf + 5 + buf[4] : buf + 4; }

// The most padding (90 kHz ticks) written for one advance of the time stamps; a
// longer jump moves the PCR clock instead.
constexpr int64_t max_fill_ticks = 90000;

void write_pcr_bits(uint8_t* q, int64_t pcr)
{
    // The field holds a 33-bit base and the 27 MHz extension: a value outside that
    // range (a negative one from early time stamps included) wraps as the clock does.
    constexpr int64_t wrap = (int64_t(1) << 33) * 300;
    pcr %= wrap;
    // In C++ the remainder keeps the sign of the dividend, so a negative one is lifted into range:
    // -300 becomes base 2^33 - 1 with extension 0.
    if (pcr < 0)
        pcr += wrap;
    const uint64_t base = uint64_t(pcr / 300), ext = uint64_t(pcr % 300);
    q[0] = uint8_t(base >> 25);
    q[1] = uint8_t(base >> 17);
    q[2] = uint8_t(base >> 9);
    q[3] = uint8_t(base >> 1);
    // This byte holds the base's lowest bit, six reserved bits set to 1 and the extension's ninth
    // bit.
    q[4] = uint8_t(base << 7 | ext >> 8 | 0x7E);
    q[5] = uint8_t(ext);
}

}  // namespace

void ts_writer_set_clock(time_t (*clock)()) { g_clock = clock; }

int ts_writer::parse_options(AVDictionary** options)
{
    option_values v;
    // Nothing is stored in the members unless parsing succeeds.
    int ret = parse_writer_options(ts_options, int(sizeof ts_options / sizeof ts_options[0]), options, v);
    if (ret < 0)
        return ret;
    tsid_ = v.get_int("mpegts_transport_stream_id");
    onid_ = v.get_int("mpegts_original_network_id");
    service_id_ = v.get_int("mpegts_service_id");
    service_type_ = v.get_int("mpegts_service_type");
    pmt_start_pid_ = v.get_int("mpegts_pmt_start_pid");
    start_pid_ = v.get_int("mpegts_start_pid");
    m2ts_mode_ = v.get_int("mpegts_m2ts_mode");
    mux_rate_ = v.get_int("muxrate");
    pes_payload_size_ = v.get_int("pes_payload_size");
    flags_ = v.get_int("mpegts_flags");
    copyts_ = v.get_int("mpegts_copyts");
    tables_version_ = v.get_int("tables_version");
    omit_video_pes_length_ = v.get_int("omit_video_pes_length");
    pcr_period_ms_ = v.get_int("pcr_period");
    pat_period_ = v.get("pat_period");
    sdt_period_ = v.get("sdt_period");
    tdt_timezone_ = v.get_int("time_zone");
    // The old option is mapped to the flag, so write_packet has one thing to test.
    if (v.get_int("resend_headers")) {
        printf("resend_headers option is deprecated, use -mpegts_flags resend_headers\n");
        flags_ |= ts_resend_headers;
    }
    return 0;
}

// Gives each stream its PID and per-stream state and chooses the PCR PID. It runs after
// write_header has rounded pes_payload_size_, because the gathering buffers get that size here and
// write_packet copies into them without growing them.
int ts_writer::init_streams()
{
    st_.assign(streams_.size(), stream_state());
    const int pmt_pid = pmt_start_pid_;
    if (pmt_pid == ts_sdt_pid || pmt_pid == ts_tdt_pid) {
        printf("PID %d is reserved for the service information tables\n", pmt_pid);
        return AVERROR(EINVAL);
    }
    int video_pcr = -1;
    for (size_t i = 0; i < streams_.size(); ++i) {
        writer_stream& par = streams_[i];
        stream_state& s = st_[i];
        // The caller's time base is kept before it is replaced by 1/90000; write_header still
        // needs it to estimate the frame rate.
        s.user_tb = par.time_base;
        par.time_base = AVRational{1, 90000};
        s.payload.resize(size_t(pes_payload_size_));
        // Ids below 16 are not used as PIDs; such a stream is numbered from the start PID by its
        // index. With the default 0x100, stream 2 gets 0x102.
        if (par.id < 16) {
            s.pid = start_pid_ + int(i);
        } else if (par.id < 8191) {
            s.pid = par.id;
        } else {
            printf("Invalid stream id %d, must be less than 8191\n", par.id);
            return AVERROR(EINVAL);
        }
        // The SDT and TDT PIDs carry their tables; a stream there would corrupt both.
        if (s.pid == ts_sdt_pid || s.pid == ts_tdt_pid) {
            printf("PID %d is reserved for the service information tables\n", s.pid);
            return AVERROR(EINVAL);
        }
        // A PID has to differ from the PMT's and from those of all earlier streams, including a
        // mix of assigned and requested ones.
        bool duplicate = s.pid == pmt_pid;
        for (size_t j = 0; j < i; ++j)
            duplicate = duplicate || st_[j].pid == s.pid;
        if (duplicate) {
            printf("Duplicate stream id %d\n", s.pid);
            return AVERROR(EINVAL);
        }
        s.discontinuity = flags_ & ts_initial_discontinuity;
        if (par.type == AVMEDIA_TYPE_VIDEO && video_pcr < 0)
            video_pcr = int(i);
        // With a stored configuration the frames get ADTS headers built from it. Without extradata
        // s.adts is not set here, and prepare_ts_aac is given a null configuration.
        if (par.codec_id == AV_CODEC_ID_AAC && !par.extradata.empty()) {
            if (flags_ & ts_latm) {
                printf("LATM output is not supported\n");
                return AVERROR(ENOSYS);
            }
            int object_type = 0;
            if (!parse_adts_config(par.extradata, s.adts_cfg, object_type)) {
                printf("MPEG-4 AOT %d is not allowed in ADTS\n", object_type);
                return AVERROR_INVALIDDATA;
            }
            s.adts = true;
        }
        if (par.codec_id == AV_CODEC_ID_OPUS && par.sample_rate > 0)
            s.opus_pending_trim_start = int(int64_t(par.initial_padding) * 48000 / par.sample_rate);
    }
    // The first video stream carries the PCR, or stream 0 when there is no video. This needs at
    // least one stream.
    pcr_pid_ = st_[size_t(video_pcr >= 0 ? video_pcr : 0)].pid;
    return 0;
}

// The order matters: the payload size is rounded before init_streams allocates by it, the tables'
// state is set and the PIDs assigned before take_carry adjusts them, and the PCR stream is looked
// up last, when its PID is final.
int ts_writer::write_header()
{
    setup_.max_delay_us = std::max<int64_t>(setup_.max_delay_us, 0);
    const int64_t max_delay = setup_.max_delay_us;
    delay_ = av_rescale(max_delay, 90000, AV_TIME_BASE);
    // Whole packets' worth of payload after a 14-byte PES header. Capped where an audio
    // PES would no longer have a valid PES_packet_length (it may only be 0 for video),
    // which also bounds the gathering buffer.
    const int64_t rounded = (int64_t(pes_payload_size_) + 14 + 183) / 184 * 184 - 14;
    pes_payload_size_ = int(std::min<int64_t>(rounded, 356 * 184 - 14));

    auto meta = [this](const char* key, const char* fallback_key, const char* fallback) {
        const AVDictionaryEntry* e = av_dict_get(setup_.metadata, key, nullptr, 0);
        if (!e && fallback_key)
            e = av_dict_get(setup_.metadata, fallback_key, nullptr, 0);
        return std::string(e ? e->value : fallback);
    };
    service_name_ = meta("service_name", "title", "Service01");
    provider_name_ = meta("service_provider", nullptr, "FFmpeg");

    const bool discontinuity = flags_ & ts_initial_discontinuity;
    // The fields are PID, continuity counter and pending discontinuity. 15 makes the first packet
    // carry 0, unless take_carry puts in an earlier writer's counter.
    pmt_ = {pmt_start_pid_, 15, discontinuity};
    pat_ = {ts_pat_pid, 15, discontinuity};
    sdt_ = {ts_sdt_pid, 15, discontinuity};
    tdt_ = {ts_tdt_pid, 15, discontinuity};

    int ret = init_streams();
    if (ret < 0)
        return ret;
    version_ = tables_version_;
    // A segmented output has PAT and PMT ahead of everything else; drain sets this again for the
    // next segment.
    tables_first_ = setup_.segmented;
    take_carry();
    // From here on the destructor hands the state over to a following writer. After a failed
    // init_streams it does not, so the carried state stays as it was.
    header_written_ = true;

    size_t pcr_index = 0;
    // Ends without a bounds check because pcr_pid_ is the PID of one of the streams; take_carry
    // moves both together.
    while (st_[pcr_index].pid != pcr_pid_)
        ++pcr_index;
    const writer_stream& pcr_st = streams_[pcr_index];
    if (mux_rate_ <= 1) {
        sdt_packet_period_ = 200;
        pat_packet_period_ = 40;
        if (pcr_st.type == AVMEDIA_TYPE_AUDIO) {
            int frame_size = pcr_st.frame_size;
            if (!frame_size) {
                printf("frame size not set\n");
                frame_size = 512;
            }
            // Frames in a tenth of a second: 48000 Hz with 1024 samples per frame gives 4.
            pcr_packet_period_ = pcr_st.sample_rate / (10 * frame_size);
        } else {
            const AVRational tb = st_[pcr_index].user_tb;
            // The same tenth of a second from the caller's time base: 1/25 gives 2.
            pcr_packet_period_ = tb.num > 0 ? tb.den / (10 * tb.num) : 1;
        }
        pcr_packet_period_ = std::max(pcr_packet_period_, 1);
    } else {
        // A packet is 1504 bits, so at 1504000 bit/s one packet lasts 1 ms and the default 20 ms
        // gives 20 packets. At that rate the SDT comes every 500 packets (0.5 s) and PAT and PMT
        // every 100 (0.1 s).
        pcr_packet_period_ = int(std::min<int64_t>(int64_t(mux_rate_) * pcr_period_ms_ / 1504000, INT_MAX));
        sdt_packet_period_ = mux_rate_ / 3008;
        pat_packet_period_ = mux_rate_ / 15040;
        // The PCR starts one delay after zero while write_packet shifts time stamps by two, so a
        // packet at time 0 is exactly one delay ahead of the clock and is sent without filling.
        if (copyts_ != 1)
            first_pcr_ = av_rescale(max_delay, 27000000, AV_TIME_BASE);
    }
    // A period given in seconds switches off repetition by packet count, leaving the time test in
    // retransmit_si. Half of INT_MAX tells a given value from the default.
    if (pat_period_ < 1073741823.5)
        pat_packet_period_ = INT_MAX;
    if (sdt_period_ < 1073741823.5)
        sdt_packet_period_ = INT_MAX;
    pcr_packet_count_ = pcr_packet_period_;
    // One short of the period, so the first call of retransmit_si reaches it and the stream begins
    // with its tables, even when the period is INT_MAX.
    pat_packet_count_ = pat_packet_period_ - 1;
    sdt_packet_count_ = sdt_packet_period_ - 1;
    // One line of the log, in one piece.
    flockfile(stdout);
    if (mux_rate_ <= 1)
        printf("muxrate VBR, ");
    else
        printf("muxrate %d, ", mux_rate_);
    printf("pcr every %d pkts, sdt every %d, pat/pmt every %d pkts\n", pcr_packet_period_,
           sdt_packet_period_, pat_packet_period_);
    funlockfile(stdout);
    // Mode -1 is resolved by the URL's last four characters. This has to be done before the first
    // packet, as emit and write_pes test for a value above 0.
    if (m2ts_mode_ == -1) {
        const std::string& u = setup_.url;
        m2ts_mode_ = u.size() >= 4 && u.compare(u.size() - 4, 4, "m2ts") == 0;
    }
    return 0;
}

// The types have to agree with descriptors(): with the system_b flag AC-3 and E-AC-3 become
// private data (0x06), and their descriptor then tells a receiver the codec. Opus falls to the
// default and is likewise named by its descriptor.
int ts_writer::stream_type(size_t index) const
{
    const writer_stream& par = streams_[index];
    const bool system_b = flags_ & ts_system_b;
    switch (par.codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
        return 0x02;
    case AV_CODEC_ID_MPEG4:
        return 0x10;
    case AV_CODEC_ID_H264:
        return 0x1B;
    case AV_CODEC_ID_HEVC:
        return 0x24;
    case AV_CODEC_ID_CAVS:
        return 0x42;
    case AV_CODEC_ID_DIRAC:
        return 0xD1;
    case AV_CODEC_ID_VC1:
        return 0xEA;
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
        // Sample rates below 32000 Hz belong to MPEG-2 audio, which has its own type. An unknown
        // rate (0) is taken as MPEG-1.
        return par.sample_rate > 0 && par.sample_rate < 32000 ? 0x04 : 0x03;
    case AV_CODEC_ID_AAC:
        return (flags_ & ts_latm) ? 0x11 : 0x0F;
    case AV_CODEC_ID_AAC_LATM:
        return 0x11;
    case AV_CODEC_ID_AC3:
        return system_b ? 0x06 : 0x81;
    case AV_CODEC_ID_EAC3:
        return system_b ? 0x06 : 0x87;
    case AV_CODEC_ID_DTS:
        return 0x82;
    case AV_CODEC_ID_TRUEHD:
        return 0x83;
    case AV_CODEC_ID_TIMED_ID3:
        return 0x15;
    default:
        return 0x06;
    }
}

std::vector<uint8_t> ts_writer::descriptors(size_t index) const
{
    const writer_stream& par = streams_[index];
    std::vector<uint8_t> d;
    if (par.type == AVMEDIA_TYPE_AUDIO && !par.language.empty()) {
        std::vector<uint8_t> codes;
        size_t start = 0;
        // Each code takes 4 bytes, so the list ends at 63 languages (252 bytes), which still fits
        // the descriptor's one-byte length.
        while (start <= par.language.size() && codes.size() < 252) {
            size_t comma = par.language.find(',', start);
            size_t end = comma == std::string::npos ? par.language.size() : comma;
            // Pieces that are not exactly three characters long are skipped. "eng,fra" gives tag
            // 0A, length 8, then both codes, each followed by a zero byte.
            if (end - start == 3) {
                codes.insert(codes.end(), par.language.begin() + long(start), par.language.begin() + long(end));
                codes.push_back(0);  // audio_type: undefined
            }
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        if (!codes.empty()) {
            d.push_back(0x0A);
            d.push_back(uint8_t(codes.size()));
            d.insert(d.end(), codes.begin(), codes.end());
        }
    }
    if (flags_ & ts_system_b) {
        if (par.codec_id == AV_CODEC_ID_AC3)
            d.insert(d.end(), {0x6A, 0x01, 0x00});
        else if (par.codec_id == AV_CODEC_ID_EAC3)
            d.insert(d.end(), {0x7A, 0x01, 0x00});
    }
    if (par.codec_id == AV_CODEC_ID_OPUS) {
        d.insert(d.end(), {0x05, 0x04, 'O', 'p', 'u', 's'});
        uint8_t code = 0xFF;
        const std::vector<uint8_t>& x = par.extradata;
        // Byte 18 of the Opus header is the channel mapping family; a header too short to hold it
        // counts as family 0.
        const int family = x.size() >= 19 ? x[18] : 0;
        // Mono and stereo of family 0 are coded as their channel count. Anything else keeps 0xFF
        // and is logged, but the descriptor is still written.
        if (par.channels >= 1 && par.channels <= 2 && family == 0)
            code = uint8_t(par.channels);
        else if (x.size() < 19)
            printf("Unsupported Opus channel mapping\n");
        else
            printf("Unsupported Opus channel mapping for family %d\n", family);
        d.insert(d.end(), {0x7F, 0x02, 0x80, code});
    }
    return d;
}

// Shifts the time stamps, lets the codec helpers prepare the data, sends gathered audio that is
// due, then either writes the packet as a PES of its own or adds it to its stream's gathered
// audio. Audio frames are small, and gathering them saves PES headers and stuffing.
int ts_writer::write_packet(const writer_packet& pkt)
{
    const size_t index = size_t(pkt.stream_index);
    const writer_stream& par = streams_[index];
    stream_state& s = st_[index];
    const int64_t d = delay_;
    int64_t pts = pkt.pts, dts = pkt.dts;

    // Puts both counters one short of their period, so the next retransmit_si writes all tables.
    // Clearing the flag makes this happen once.
    if (flags_ & ts_resend_headers) {
        pat_packet_count_ = pat_packet_period_ - 1;
        sdt_packet_count_ = sdt_packet_period_ - 1;
        flags_ &= ~ts_resend_headers;
    }
    if (copyts_ != 1) {
        // One delay is the head start of the PCR, the other the room a decoder gets. With a delay
        // of 0.7 s (63000 ticks) time 0 becomes 126000. With copyts at 1 the time stamps stay as
        // they came.
        if (pts != AV_NOPTS_VALUE)
            pts += 2 * d;
        if (dts != AV_NOPTS_VALUE)
            dts += 2 * d;
    }
    // A missing pts is an error until the stream's first packet has passed; later packets may lack
    // one.
    if (s.first_pts_check && pts == AV_NOPTS_VALUE) {
        printf("first pts value must be set\n");
        return AVERROR_INVALIDDATA;
    }
    s.first_pts_check = false;

    const uint8_t* data = pkt.data;
    size_t size = size_t(pkt.size);
    // A member, so its memory is reused from packet to packet. For H.264 and HEVC prefix points
    // into it, so it must not change before write_pes has returned.
    std::vector<uint8_t>& rebuilt = rebuilt_;
    rebuilt.clear();
    const uint8_t* prefix = nullptr;  // goes in front of data in the same PES
    int opus_samples_count = 0;
    int ret = 0;
    if (par.codec_id == AV_CODEC_ID_H264 || par.codec_id == AV_CODEC_ID_HEVC) {
        ret = prepare_ts_video(par.codec_id == AV_CODEC_ID_HEVC, s.frames == 0, pkt.key, par.extradata,
                               data, size, rebuilt);
        prefix = rebuilt.data();
    } else if (par.codec_id == AV_CODEC_ID_AAC)
        ret = prepare_ts_aac(s.adts ? &s.adts_cfg : nullptr, data, size, rebuilt);
    else if (par.codec_id == AV_CODEC_ID_OPUS)
        ret = prepare_ts_opus(s.opus_pending_trim_start, data, size, opus_samples_count, rebuilt);
    if (ret < 0)
        return ret;

    // Audio of any stream that has waited longer than the delay goes out before this packet, or it
    // would arrive too late for its own time stamps. Gathered audio without a dts cannot be timed
    // and is sent at once.
    if (dts != AV_NOPTS_VALUE) {
        for (size_t i = 0; i < st_.size(); ++i) {
            stream_state& o = st_[i];
            if (o.payload_size && (o.payload_dts == AV_NOPTS_VALUE || dts - o.payload_dts > d))
                write_gathered(i);
        }
    }
    // The stream's own audio is sent first if this packet would overflow the buffer, if it would
    // span the maximum delay or more, or if it would reach 5760 Opus samples, which is 120 ms at
    // 48 kHz.
    if (s.payload_size &&
        (s.payload_size + size > size_t(pes_payload_size_) ||
         (dts != AV_NOPTS_VALUE && s.payload_dts != AV_NOPTS_VALUE &&
          av_compare_ts(dts - s.payload_dts, AVRational{1, 90000}, setup_.max_delay_us,
                        AVRational{1, AV_TIME_BASE}) >= 0) ||
         s.opus_queued_samples + opus_samples_count >= 5760))
        write_gathered(index);

    // Counted after the preparation, which is told by frames == 0 that this is the stream's first
    // packet.
    ++s.frames;
    // Audio that gets past this test fits the buffer: it is no larger than pes_payload_size_, and
    // the test above has emptied the buffer if both together would not fit.
    if (par.type != AVMEDIA_TYPE_AUDIO || size > size_t(pes_payload_size_)) {
        write_pes(index, prefix, prefix ? rebuilt.size() : 0, data, size, pts, dts, pkt.key);
        s.opus_queued_samples = 0;
        return 0;
    }
    // The PES carries the time stamps and key flag of its first frame; a decoder derives those of
    // the following frames.
    if (!s.payload_size) {
        s.payload_pts = pts;
        s.payload_dts = dts;
        s.payload_key = pkt.key;
    }
    if (size > 0)  // an empty packet may carry no data pointer
        memcpy(s.payload.data() + s.payload_size, data, size);
    s.payload_size += size;
    s.opus_queued_samples += opus_samples_count;
    return 0;
}

// Sends the stream's gathered audio as one PES and empties the buffer, so the next packet starts a
// new one with its own time stamps.
void ts_writer::write_gathered(size_t index)
{
    stream_state& s = st_[index];
    write_pes(index, s.payload.data(), s.payload_size, s.payload_pts, s.payload_dts, s.payload_key);
    s.payload_size = 0;
    s.opus_queued_samples = 0;
}

int ts_writer::drain()
{
    for (size_t i = 0; i < st_.size(); ++i)
        if (st_[i].payload_size)
            write_gathered(i);
    // The next segment has to be decodable by itself, so it begins with PAT and PMT again.
    tables_first_ = setup_.segmented;
    return 0;
}

int ts_writer::write_trailer() { return drain(); }

int64_t ts_writer::output_pcr() const
{
    // The time at which the bytes written so far have left at the multiplex rate, in 27 MHz ticks:
    // at 1504000 bit/s each 188-byte packet adds 27000. The 11 bytes lead to the end of the PCR
    // field in the packet about to be written.
    return av_rescale(bytes_written() + 11, 8 * int64_t(27000000), mux_rate_) + first_pcr_;
}

// The packets of tables, streams and padding all pass through here, so bytes_written(), on which
// the PCR rests, counts each of them. In m2ts mode a packet grows to 192 bytes by a big-endian
// arrival time in front.
void ts_writer::emit(const uint8_t* packet)
{
    if (m2ts_mode_ > 0) {
        const uint32_t arrival = uint32_t(output_pcr() % 0x3FFFFFFF);
        const uint8_t prefix[4] = {uint8_t(arrival >> 24), uint8_t(arrival >> 16),
                                   uint8_t(arrival >> 8), uint8_t(arrival)};
        write_bytes(prefix, 4);
    }
    write_bytes(packet, ts_packet_size);
}

// A writer that follows another on the same byte stream goes on with its continuity
// counters, so that a viewer's demuxer sees no lost packets; a stream whose codec
// changed gets a PID of its own (ts_continuity::pid_for); the tables get the next
// version when they changed (other PIDs, stream types or names), and the first
// packets carry the discontinuity indicator where the time base restarts (the PCR
// PID) and where the elementary streams changed.
void ts_writer::take_carry()
{
    const ts_continuity* carry = setup_.ts_carry;
    // With no earlier writer the counters and version set by write_header stay.
    if (!carry || !carry->started)
        return;
    auto carried = [carry](int pid, int fallback) {
        auto it = carry->cc.find(pid);
        return it == carry->cc.end() ? fallback : it->second;
    };
    for (ts_section* t : {&pat_, &pmt_, &sdt_, &tdt_})
        t->cc = carried(t->pid, t->cc);
    // A stream whose codec changed moves to a PID of its own.
    std::vector<int> taken = {ts_pat_pid, ts_sdt_pid, ts_tdt_pid, pmt_.pid};
    for (const stream_state& s : st_)
        taken.push_back(s.pid);
    for (size_t i = 0; i < st_.size(); ++i) {
        const int pid = carry->pid_for(st_[i].pid, int(streams_[i].codec_id), taken);
        if (pid == st_[i].pid)
            continue;
        printf("codec changed: stream %d moves from PID %d to PID %d\n", int(i), st_[i].pid, pid);
        // The PCR PID moves along with its stream; otherwise the PMT would name a PID without a
        // PCR.
        if (pcr_pid_ == st_[i].pid)
            pcr_pid_ = pid;
        st_[i].pid = pid;
        taken.push_back(pid);
    }
    // Compared after the moves, since the signature contains the PIDs.
    const bool changed = tables_signature() != carry->tables;
    // Version numbers have 5 bits, so 31 is followed by 0. A different tables_version option takes
    // precedence over counting on.
    if (carry->configured_version == tables_version_)
        version_ = changed ? (carry->version + 1) & 31 : carry->version;
    for (stream_state& s : st_) {
        s.cc = carried(s.pid, s.cc);
        // A change of the tables marks all streams, otherwise just the PCR PID, whose clock starts
        // anew. A flag set by the initial_discontinuity option is kept.
        s.discontinuity = s.discontinuity || changed || s.pid == pcr_pid_;
    }
}

// Leaves the state for the next writer, the counterpart of take_carry. Saving here rather than in
// write_trailer covers a writer that ends without a trailer.
ts_writer::~ts_writer()
{
    ts_continuity* carry = setup_.ts_carry;
    if (!carry || !header_written_)
        return;
    for (const ts_section* t : {&pat_, &pmt_, &sdt_, &tdt_})
        carry->cc[t->pid] = t->cc;
    // Entries of PIDs this writer did not use stay in the map, so a PID that comes back later
    // continues its counter. The codecs are replaced as a whole.
    for (const stream_state& s : st_)
        carry->cc[s.pid] = s.cc;
    carry->codecs.clear();
    for (size_t i = 0; i < st_.size(); ++i)
        carry->codecs[st_[i].pid] = int(streams_[i].codec_id);
    carry->tables = tables_signature();
    carry->version = version_;
    carry->configured_version = tables_version_;
    carry->started = true;
}

// The contents of the tables without their version, for take_carry to compare with the previous
// writer's. The version is left out because it is derived from this comparison.
std::vector<uint8_t> ts_writer::tables_signature()
{
    std::vector<uint8_t> all = pat_body(service_id_, pmt_.pid);
    std::vector<uint8_t> pmt = pmt_section_body();
    all.insert(all.end(), pmt.begin(), pmt.end());
    std::vector<uint8_t> sdt = sdt_body(onid_, service_id_, service_type_, provider_name_, service_name_);
    all.insert(all.end(), sdt.begin(), sdt.end());
    all.push_back(uint8_t(tsid_ >> 8));
    all.push_back(uint8_t(tsid_));
    return all;
}

void ts_writer::build_tables()
{
    // The sections depend on the version and on values settled by write_header, so they are built
    // and sealed once and then cut into packets again for each repetition; just the continuity
    // counters differ.
    if (tables_built_version_ == version_)
        return;
    tables_built_version_ = version_;
    pat_section_.clear();
    pmt_section_.clear();
    sdt_section_.clear();
    // A section that exceeds the limit stays empty, and its write method then sends nothing.
    if (build_long_section(0x00, tsid_, version_, pat_body(service_id_, pmt_.pid), false, pat_section_))
        seal_ts_section(pat_, pat_section_);
    if (build_long_section(0x02, service_id_, version_, pmt_section_body(), false, pmt_section_))
        seal_ts_section(pmt_, pmt_section_);
    if (build_long_section(0x42, tsid_, version_,
                           sdt_body(onid_, service_id_, service_type_, provider_name_, service_name_), true,
                           sdt_section_))
        seal_ts_section(sdt_, sdt_section_);
}

void ts_writer::write_pat()
{
    build_tables();
    if (!pat_section_.empty())
        cut_ts_section(pat_, pat_section_, [this](const uint8_t* p) { emit(p); });
}

std::vector<uint8_t> ts_writer::pmt_section_body()
{
    std::vector<pmt_entry> entries;
    for (size_t i = 0; i < streams_.size(); ++i)
        entries.push_back({stream_type(i), st_[i].pid, descriptors(i)});
    std::vector<uint8_t> body;
    size_t fitted = 0;
    // Streams that do not fit are left out of the PMT, but the body built so far is still returned
    // and sent.
    if (!pmt_body(pcr_pid_, entries, body, &fitted))
        printf("The PMT section cannot fit stream %d and all following streams.\n"
               "Try reducing the number of languages in the audio streams or the total number "
               "of streams.\n",
               int(fitted));
    return body;
}

void ts_writer::write_pmt()
{
    build_tables();
    if (!pmt_section_.empty())
        cut_ts_section(pmt_, pmt_section_, [this](const uint8_t* p) { emit(p); });
}

void ts_writer::write_sdt()
{
    build_tables();
    if (!sdt_section_.empty())
        cut_ts_section(sdt_, sdt_section_, [this](const uint8_t* p) { emit(p); });
}

void ts_writer::write_tdt()
{
    // The zone option is in whole hours: 2 adds 7200 seconds.
    const time_t now = (g_clock ? g_clock() : time(nullptr)) + time_t(tdt_timezone_) * 3600;
    struct tm local {};
    localtime_r(&now, &local);
    // The TDT holds the current time, so unlike the other tables it is built afresh for each
    // sending.
    write_ts_section(tdt_, tdt_section(local), [this](const uint8_t* p) { emit(p); });
}

// Called by write_pes before each packet, padding included. Each table is due by packet count or
// by elapsed dts, whichever comes first; without a dts just the count, force_pat and tables_first_
// apply.
void ts_writer::retransmit_si(bool force_pat, int64_t dts)
{
    const bool has_dts = dts != AV_NOPTS_VALUE;
    bool tables_written = false;
    if (tables_first_) {
        tables_first_ = false;
        write_pat_pmt(dts);
        tables_written = true;
    }
    if (++sdt_packet_count_ >= sdt_packet_period_ ||
        (has_dts && (last_sdt_ts_ == AV_NOPTS_VALUE ||
                     double(dts - last_sdt_ts_) >= sdt_period_ * 90000.0))) {
        sdt_packet_count_ = 0;
        // AV_NOPTS_VALUE is the smallest 64-bit value, so the first dts replaces it. After that
        // the maximum keeps a dts that steps back from moving the reference time.
        if (has_dts)
            last_sdt_ts_ = std::max(dts, last_sdt_ts_);
        write_sdt();
    }
    // The increment comes first, so the packet is counted even when another condition already
    // makes the PAT due.
    const bool pat_due = ++pat_packet_count_ >= pat_packet_period_ || force_pat ||
                         (has_dts && (last_pat_ts_ == AV_NOPTS_VALUE ||
                                      double(dts - last_pat_ts_) >= pat_period_ * 90000.0));
    // The tables already sent at a segment's start are not sent a second time, even for a key
    // frame.
    if (pat_due && !tables_written)
        write_pat_pmt(dts);
    // Once per 90000 ticks, that is one second of dts. The time is noted even when the zone is
    // beyond 12 and no table is sent.
    if (has_dts && (last_tdt_ts_ == AV_NOPTS_VALUE || double(dts - last_tdt_ts_) >= 90000.0)) {
        last_tdt_ts_ = std::max(dts, last_tdt_ts_);
        if (tdt_timezone_ >= -12 && tdt_timezone_ <= 12)
            write_tdt();
    }
}

void ts_writer::write_pat_pmt(int64_t dts)
{
    // Any sending restarts the count, so a PAT forced by a key frame also puts off the next
    // regular one.
    pat_packet_count_ = 0;
    if (dts != AV_NOPTS_VALUE)
        last_pat_ts_ = std::max(dts, last_pat_ts_);
    write_pat();
    write_pmt();
}

// Padding that still carries the clock, for when a PCR falls due while the stream is ahead of its
// rate.
void ts_writer::write_pcr_only(stream_state& s)
{
    uint8_t buf[ts_packet_size];
    buf[0] = 0x47;
    buf[1] = uint8_t(s.pid >> 8);
    buf[2] = uint8_t(s.pid);
    // The continuity counter advances only on packets with payload, so the last value is repeated
    // here.
    buf[3] = uint8_t(0x20 | s.cc);  // adaptation only: cc stays
    // The adaptation field fills the packet: 188 bytes less the 4-byte header and the length byte
    // itself.
    buf[4] = 183;
    buf[5] = 0x10;
    if (s.discontinuity) {
        buf[5] |= 0x80;
        s.discontinuity = false;
    }
    write_pcr_bits(buf + 6, output_pcr());
    memset(buf + 12, 0xFF, ts_packet_size - 12);
    emit(buf);
}

// Tells receivers that the PCR jumps on purpose. The flag goes out with the next packet of the PCR
// PID, be it write_pcr_only's or one with payload.
void ts_writer::mark_pcr_discontinuity()
{
    for (stream_state& s : st_)
        if (s.pid == pcr_pid_)
            s.discontinuity = true;
}

// Padding on PID 0x1FFF, which receivers discard. It belongs to no stream, so it needs no
// continuity counter.
void ts_writer::write_null()
{
    uint8_t buf[ts_packet_size];
    buf[0] = 0x47;
    buf[1] = 0x1F;
    buf[2] = 0xFF;
    buf[3] = 0x10;
    memset(buf + 4, 0xFF, ts_packet_size - 4);
    emit(buf);
}

// Cuts one PES into packets, the prefix first and then the payload as if they were one buffer.
// Each round of the loop writes the tables that are due, then either a padding packet or a packet
// with data. With nothing in either buffer no packet is written.
void ts_writer::write_pes(size_t index, const uint8_t* prefix, size_t prefix_size, const uint8_t* payload,
                          size_t size, int64_t pts, int64_t dts, bool key)
{
    size_t payload_size = prefix_size + size;
    const writer_stream& par = streams_[index];
    stream_state& s = st_[index];
    const bool video = par.type == AVMEDIA_TYPE_VIDEO;
    const bool cbr = mux_rate_ > 1;
    // A key frame after a non-key frame gets PAT and PMT in front, so that a receiver can start
    // there. In a stream of key frames alone this happens at the first one, not at each.
    bool force_pat = video && key && !s.prev_payload_key;
    if (video && (flags_ & ts_pat_pmt_at_frames))
        force_pat = true;
    bool is_start = true;

    while (payload_size > 0) {
        retransmit_si(force_pat, dts);
        // Reset after the first round, or the tables would be repeated before every packet of the
        // frame.
        force_pat = false;

        bool write_pcr = false;
        // At a fixed rate the PCR comes by count of this PID's rounds; at a variable rate each PES
        // on the PCR PID starts with one.
        if (s.pid == pcr_pid_) {
            if (cbr) {
                if (++pcr_packet_count_ >= pcr_packet_period_) {
                    pcr_packet_count_ = 0;
                    write_pcr = true;
                }
            } else if (is_start) {
                pcr_packet_count_ = 0;
                write_pcr = true;
            }
        }
        if (cbr && dts != AV_NOPTS_VALUE && dts - output_pcr() / 300 > delay_) {
            // The stream runs ahead of the rate: fill, the PCR taking precedence. A
            // jump of the time stamps is not filled: beyond max_fill_ticks the PCR
            // clock moves forward instead, so that the padding never exceeds what
            // the rate allows for that time.
            const int64_t lead = dts - output_pcr() / 300 - delay_;
            // With a lead of 100000 ticks the clock jumps by 10000 and the remaining 90000, one
            // second, are filled. The factor 300 turns 90 kHz ticks into 27 MHz ones.
            if (lead > max_fill_ticks) {
                first_pcr_ += (lead - max_fill_ticks) * 300;
                mark_pcr_discontinuity();
            }
            // Both calls add to bytes_written(), so the PCR advances and the loop comes to an end.
            // The PES is untouched: is_start and the payload pointers keep their values for the
            // next round.
            if (write_pcr)
                write_pcr_only(s);
            else
                write_null();
            continue;
        }

        uint8_t buf[ts_packet_size];
        buf[0] = 0x47;
        buf[1] = uint8_t((s.pid >> 8) | (is_start ? 0x40 : 0));
        buf[2] = uint8_t(s.pid);
        s.cc = (s.cc + 1) & 0xF;
        buf[3] = uint8_t(0x10 | s.cc);
        if (s.discontinuity) {
            set_af_flag(buf, 0x80);
            s.discontinuity = false;
        }
        // A key frame's start is a point to join the stream, so on the PCR PID it carries a PCR
        // even when none is due by count.
        if (key && is_start && pts != AV_NOPTS_VALUE) {
            if (s.pid == pcr_pid_)
                write_pcr = true;
            set_af_flag(buf, 0x40);  // random_access_indicator
        }
        if (write_pcr && !cbr && dts == AV_NOPTS_VALUE)
            write_pcr = false;  // no time stamp to derive the PCR from
        if (write_pcr) {
            set_af_flag(buf, 0x10);
            // At a variable rate there is no byte clock, so the PCR is set one delay before the
            // dts, which gives the decoder that time to buffer.
            const int64_t pcr = cbr ? output_pcr() : (dts - delay_) * 300;
            if (dts != AV_NOPTS_VALUE && dts < pcr / 300)
                printf("dts < pcr, TS is invalid\n");
            // Order matters: the PCR goes where the payload would start (offset 6), and only then
            // does the length grow from 1 to 7, moving the payload start to offset 12.
            write_pcr_bits(payload_start(buf), pcr);
            buf[4] += 6;
        }
        uint8_t* q = payload_start(buf);
        if (is_start) {
            *q++ = 0x00;
            *q++ = 0x00;
            *q++ = 0x01;
            uint8_t stream_id = 0xBD;
            if (video)
                stream_id = par.codec_id == AV_CODEC_ID_DIRAC ? 0xFD : 0xE0;
            else if (par.codec_id == AV_CODEC_ID_MP2 || par.codec_id == AV_CODEC_ID_MP3 ||
                     par.codec_id == AV_CODEC_ID_AAC)
                stream_id = 0xC0;
            else if (par.codec_id == AV_CODEC_ID_AC3 && m2ts_mode_ > 0)
                stream_id = 0xFD;
            else if (par.type == AVMEDIA_TYPE_DATA)
                stream_id = 0xFC;
            *q++ = stream_id;
            int header_len = 0;
            uint8_t flags = 0;
            if (pts != AV_NOPTS_VALUE) {
                header_len += 5;
                flags |= 0x80;
            }
            // The dts is written when it differs from the pts; a decoder takes a missing one as
            // equal to it.
            if (pts != AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE && dts != pts) {
                header_len += 5;
                flags |= 0x40;
            }
            // PES_packet_length counts what follows it: two flag bytes, the header length byte,
            // the time stamps and the payload. 1000 bytes with a pts alone give 1008. 0 means no
            // length is given.
            size_t len = payload_size + size_t(header_len) + 3;
            if (len > 0xFFFF || (video && omit_video_pes_length_))
                len = 0;
            *q++ = uint8_t(len >> 8);
            *q++ = uint8_t(len);
            // Subtitle and data packets set data_alignment_indicator (bit 0x04), since each PES
            // begins with a whole unit.
            const bool aligned = par.type == AVMEDIA_TYPE_SUBTITLE || par.type == AVMEDIA_TYPE_DATA;
            *q++ = aligned ? 0x84 : 0x80;
            *q++ = flags;
            *q++ = uint8_t(header_len);
            // The prefix tells which stamps are present: 2 for a pts alone, 3 for a pts followed
            // by a dts, 1 for that dts.
            if (flags & 0x80)
                write_timestamp(q, (flags & 0x40) ? 3 : 2, pts);
            if (flags & 0x40)
                write_timestamp(q, 1, dts);
            is_start = false;
        }
        // Payload; a short last packet is padded with adaptation-field stuffing.
        const size_t header_len = size_t(q - buf);
        size_t len = std::min(size_t(ts_packet_size) - header_len, payload_size);
        // Above zero when the rest of the payload is shorter than the room. With a 4-byte header
        // and 100 bytes left it is 84, and the payload starts at offset 88.
        const size_t stuffing = ts_packet_size - header_len - len;
        if (stuffing > 0) {
            if (buf[3] & 0x20) {
                const size_t af_end = 5 + buf[4];
                // The existing field grows in place, keeping its flags and PCR. What stands behind
                // it, the PES header if this is the first packet, is moved back before the 0xFF
                // bytes are written.
                memmove(buf + af_end + stuffing, buf + af_end, header_len - af_end);
                buf[4] = uint8_t(buf[4] + stuffing);
                memset(buf + af_end, 0xFF, stuffing);
            } else {
                memmove(buf + 4 + stuffing, buf + 4, header_len - 4);
                buf[3] |= 0x20;
                // The length byte is itself one byte of stuffing, so a single byte is expressed as
                // a field of length 0. From two bytes on there is also a flags byte, and the rest
                // is 0xFF.
                buf[4] = uint8_t(stuffing - 1);
                if (stuffing >= 2) {
                    buf[5] = 0x00;
                    memset(buf + 6, 0xFF, stuffing - 2);
                }
            }
        }
        // The payload ends with the packet. Since the stuffing has taken up the difference, this
        // is also right behind the headers.
        uint8_t* to = buf + ts_packet_size - len;
        payload_size -= len;
        // One packet may hold the end of the prefix and the start of the payload, so len and to
        // are moved on by what the prefix used.
        if (prefix_size > 0) {
            const size_t n = std::min(prefix_size, len);
            memcpy(to, prefix, n);
            prefix += n;
            prefix_size -= n;
            to += n;
            len -= n;
        }
        if (len > 0)  // an empty payload may carry no data pointer
            memcpy(to, payload, len);
        payload += len;
        emit(buf);
    }
    // Kept for the next PES, whose key flag is compared with it to decide on force_pat.
    s.prev_payload_key = key;
}
