/*
 * Turns timestamped elementary-stream frames into dated 188-byte MPEG transport stream packets and
 * passes them in chains to the owner's pf_output. Each mux call moves frames from the inputs'
 * FIFOs into per-stream PES chains until the other non-subtitle streams cover the span held by the
 * PCR stream. It then cuts the chains into packets, earliest dts first, behind the PSI tables, and
 * spreads these over that span. What a call cannot finish stays in the FIFOs and chains for the
 * next one. An open must come before any other call, and inputs are removed before the close,
 * because everything works on the shared state in p_sys.
 */
#include "outputs/ts_multiplexer.h"

#include "outputs/ts_languages.h"
#include "outputs/ts_mux_tables.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <dvbpsi/dvbpsi.h>
}

namespace {

// Time stamps and delays in this file are in microseconds; the configured delays arrive in
// milliseconds and are multiplied by 1000 when the multiplexer opens.
constexpr int64_t second = 1000000;

void dvbpsi_message(dvbpsi_t*, const dvbpsi_msg_level_t, const char* msg) { printf("%s", msg); }

// Numbers separated by single characters, each in C notation (0x.. accepted).
std::vector<long> number_list(const char* text)
{
    // A null or empty text gives an empty list, so callers need no check of their own.
    std::vector<long> out;
    const char* p = text;
    while (p && *p) {
        char* end = nullptr;
        // Base 0 makes strtol read C prefixes, so a leading 0 means octal: "0x42,17,010" gives 66,
        // 17 and 8.
        long v = strtol(p, &end, 0);
        if (end == p) {
            ++p; // not a number: skip the character
            continue;
        }
        out.push_back(v);
        // Steps over exactly one separator, but never past the terminating zero.
        p = *end ? end + 1 : end;
    }
    return out;
}

// The 55-byte 3GPP timed-text sample description of "subt" streams.
const uint8_t timed_text_description[55] = {
    0x00, 0x00, 0x00, 0x00,                         // display flags
    0x01,                                           // horizontal justification
    0xFF,                                           // vertical justification
    0x00, 0x00, 0x00, 0x00,                         // background colour
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // default text box
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, // style: chars, font id 1, face, size 16...
    0xFF, 0xFF, 0xFF, 0xFF,                         // ...text colour
    0x00, 0x00, 0x00, 0x17, 'f', 't', 'a', 'b',     // font table box
    0x00, 0x01,                                     // one entry
    0x00, 0x01, 0x09, 'H', 'e', 'l', 'v', 'e', 't', 'i', 'c', 'a', 0x00,
};

// One codec's fixed mapping to the stream type and the PES stream id.
struct codec_row {
    uint32_t codec;
    int stream_type;
    int stream_id;
};

// Finds the stream type and id for a format. False means the codec cannot be carried; both outputs
// are then left as they were, and adding the input fails with -1.
bool stream_of(const es_format_t& fmt, int* stream_type, int* stream_id)
{
    const uint32_t c = fmt.i_codec;
    static const codec_row rows[] = {
        {fourcc("mpgv"), 0x02, 0xE0}, {fourcc("mp4v"), 0x10, 0xE0}, {fourcc("h264"), 0x1B, 0xE0},
        {fourcc("hevc"), 0x24, 0xE0}, {fourcc("drac"), 0xD1, 0xFD60}, {fourcc("mp4a"), 0x0F, 0xC0},
        {fourcc("a52 "), 0x81, 0xBD}, {fourcc("eac3"), 0x06, 0xBD},  {fourcc("dts "), 0x06, 0xBD},
        {fourcc("lpcm"), 0x83, 0xBD}, {fourcc("spu "), 0x82, 0xBD},  {fourcc("telx"), 0x06, 0xBD},
        {fourcc("subt"), 0x12, 0xFA},
    };
    for (const codec_row& r : rows)
        if (r.codec == c) {
            *stream_type = r.stream_type;
            *stream_id = r.stream_id;
            return true;
        }
    // MPEG audio depends on the sample rate: 32000 Hz and above is MPEG-1 audio (0x03), lower
    // rates are the MPEG-2 extension (0x04). A 44100 Hz stream gets 0x03, a 24000 Hz one 0x04.
    if (c == fourcc("mpga")) {
        *stream_type = fmt.audio_rate >= 32000 ? 0x03 : 0x04;
        *stream_id = 0xC0;
        return true;
    }
    // These codecs share the private type 0xA0, which cannot tell them apart. That is why adding
    // such an input also stores its codec, width and height in the i_bih fields.
    for (const char* pv : {"h263", "I263", "WMV1", "WMV2", "WMV3", "DIV1", "DIV2", "DIV3", "MJPG"})
        if (c == (uint32_t(uint8_t(pv[0])) | uint32_t(uint8_t(pv[1])) << 8 | uint32_t(uint8_t(pv[2])) << 16 |
                  uint32_t(uint8_t(pv[3])) << 24)) {
            *stream_type = 0xA0;
            *stream_id = 0xA0;
            return true;
        }
    return false;
}

// Forgets everything gathered but not sent. The four values belong together: a stale i_pes_used
// would start the next PES in its middle, and an i_pes_dts of 0 is how the rest of the code
// recognises an empty chain.
void drop_pes_chain(ts_stream* st)
{
    block_FifoEmpty(&st->chain_pes);
    st->i_pes_dts = 0;
    st->i_pes_used = 0;
    st->i_pes_length = 0;
}

// pes_dts and pes_length of the unsent chain (0 when empty).
void recompute_pes_times(ts_stream* st)
{
    // The sum takes the first PES at its full length, so it is right only at a PES boundary, when
    // i_pes_used is 0.
    block_t* first = block_FifoShow(&st->chain_pes);
    st->i_pes_dts = first ? first->i_dts : 0;
    st->i_pes_length = 0;
    for (block_t* b = first; b; b = b->p_next)
        st->i_pes_length += b->i_length;
}

// The ADTS header an "mp4a" frame gets from the stream's AudioSpecificConfig;
// false when the configuration is too short to give one.
bool adts_header(const es_format_t& fmt, size_t frame, uint8_t out[7])
{
    // The codec configuration needs two bytes for object type, rate index and channels. For
    // example 0x12 0x10 gives object type 2 (profile 1), rate index 4 and 2 channels.
    if (fmt.i_extra < 2)
        return false;
    const uint8_t* e = fmt.p_extra;
    int profile = (e[0] >> 3) - 1;
    int index = ((e[0] & 0x07) << 1) | (e[1] >> 7);
    int channels = (e[1] >> 3) & 0x0F;
    // Index 15 means that an explicit 24-bit sample rate follows, which pushes the channel field
    // into the fifth byte.
    if (index == 15) {
        if (fmt.i_extra < 5)
            return false;
        channels = (e[4] >> 3) & 0x0F;
    }
    // The ADTS length field counts the 7 header bytes too. A 400-byte frame gives 407, split over
    // three bytes: upper bits 0, then 50 in out[4], and the low three bits 7 at the top of out[5].
    const size_t length = frame + 7;
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = uint8_t((profile & 0x03) << 6 | index << 2 | ((channels >> 2) & 0x01));
    out[3] = uint8_t((channels & 0x03) << 6 | ((length >> 11) & 0x03));
    out[4] = uint8_t(length >> 3);
    out[5] = uint8_t((length & 0x07) << 5 | 0x1F);
    out[6] = 0xFC;
    return true;
}

// MPEG audio of a non-PCR input regrouped into blocks of exactly 170 bytes.
block_t* regrouped_mpga(ts_block_fifo* fifo)
{
    constexpr size_t piece = 170;
    block_t* head = block_FifoShow(fifo);
    // A larger head block is not removed: 170 bytes are copied out and the head is moved forward
    // in place, so the FIFO's byte count has to be corrected by hand.
    if (head->i_buffer > piece) {
        block_t* out = block_Alloc(piece);
        if (!out)
            return nullptr;
        memcpy(out->p_buffer, head->p_buffer, piece);
        out->i_flags = head->i_flags;
        out->i_pts = head->i_pts;
        out->i_dts = head->i_dts;
        // The piece takes its share of the duration by bytes: 170 of 340 bytes lasting 24000 give
        // 12000, and the remainder starts that much later.
        int64_t part = head->i_length * int64_t(piece) / int64_t(head->i_buffer);
        out->i_length = part;
        head->p_buffer += piece;
        head->i_buffer -= piece;
        fifo->i_size -= piece;
        head->i_dts += part;
        // A pts of 0 or less means that none is set; it must stay so, or the remainder would get a
        // false one.
        head->i_pts = head->i_pts > 0 ? head->i_pts + part : head->i_pts;
        head->i_length -= part;
        // Marks the remainder as the middle of a frame, so that it is not taken for the start of
        // one later.
        head->i_flags |= BLOCK_FLAG_CONTINUED;
        return out;
    }
    // A head of 170 bytes or fewer is removed and filled up from its successors. The last block is
    // never drawn on, because the caller still needs a successor's dts to work out this block's
    // duration, so the result can be shorter than 170 bytes.
    block_t* out = block_FifoGet(fifo);
    // Top up from the next block while it has data.
    while (out->i_buffer < piece && block_FifoCount(fifo) > 1) {
        block_t* next = block_FifoShow(fifo);
        size_t take = std::min(piece - out->i_buffer, next->i_buffer);
        size_t had = out->i_buffer;
        out = block_Realloc(out, 0, had + take);
        if (!out)
            return nullptr;
        memcpy(out->p_buffer + had, next->p_buffer, take);
        int64_t part = next->i_buffer ? next->i_length * int64_t(take) / int64_t(next->i_buffer) : 0;
        out->i_length += part;
        next->p_buffer += take;
        next->i_buffer -= take;
        fifo->i_size -= take;
        next->i_dts += part;
        next->i_length -= part;
        next->i_flags |= BLOCK_FLAG_CONTINUED;
        // A successor that has been used up entirely leaves the FIFO; one with bytes left stays at
        // the front, with its start and duration adjusted.
        if (next->i_buffer == 0)
            block_Release(block_FifoGet(fifo));
    }
    return out;
}

// Takes one frame of an input, with its pts set and, for "mp4a", an ADTS header.
// nullptr when memory ran out (the frame is dropped).
block_t* take_frame(ts_mux_sys& sys, ts_input* in, bool is_pcr)
{
    block_t* data;
    // Only MPEG audio that does not carry the PCR is regrouped, and not when data alignment is
    // asked for, since the pieces ignore frame borders.
    if (in->fmt.i_codec == fourcc("mpga") && !is_pcr && !sys.b_data_alignment)
        data = regrouped_mpga(in->p_fifo);
    else
        data = block_FifoGet(in->p_fifo);
    if (!data)
        return nullptr;
    if (data->i_pts <= 0)
        data->i_pts = data->i_dts;
    uint8_t adts[7];
    // The header is made from the frame's size before the block grows. When the configuration is
    // too short, the frame goes on without a header.
    if (in->fmt.i_codec == fourcc("mp4a") && adts_header(in->fmt, data->i_buffer, adts)) {
        data = block_Realloc(data, sizeof adts, data->i_buffer);
        if (!data)
            return nullptr;
        memcpy(data->p_buffer, adts, sizeof adts);
    }
    return data;
}

// One TS packet of a PES stream's current PES, with a prepared PCR field when pcr.
block_t* pes_ts_packet(ts_stream* st, bool pcr)
{
    block_t* pes = block_FifoShow(&st->chain_pes);
    // A packet has 184 bytes after its 4-byte header. A PCR takes 8 of them: the length byte, the
    // flags byte and the 6-byte PCR field.
    const size_t room = pcr ? 176 : 184;
    const size_t left = pes->i_buffer - st->i_pes_used;
    const size_t payload = std::min(left, room);
    // Must be read before i_pes_used moves on: only the packet with the first byte of a PES
    // carries the payload unit start flag.
    const bool start = st->i_pes_used == 0;
    block_t* ts = block_Alloc(188);
    if (!ts)
        return nullptr;
    uint8_t* p = ts->p_buffer;
    p[0] = 0x47;
    p[1] = uint8_t((start ? 0x40 : 0) | ((st->i_pid >> 8) & 0x1F));
    p[2] = uint8_t(st->i_pid);
    // A short payload needs an adaptation field even without a PCR, because padding can only be
    // put there.
    const bool adaptation = pcr || payload < room;
    p[3] = uint8_t((adaptation ? 0x30 : 0x10) | st->i_continuity_counter);
    // The counter has 4 bits and counts per stream; every packet made here carries payload, so
    // every one advances it.
    st->i_continuity_counter = (st->i_continuity_counter + 1) % 16;
    const size_t stuffing = room - payload;
    if (pcr) {
        // The field length leaves out its own byte: 7 for flags and PCR, plus the padding.
        p[4] = uint8_t(7 + stuffing);
        p[5] = 0x10;
        static const uint8_t prepared[6] = {0x00, 0x00, 0x00, 0x00, 0x7E, 0x00};
        memcpy(p + 6, prepared, 6);
        memset(p + 12, 0xFF, stuffing);
        // The PCR's value depends on the packet's final date, which is not known yet. The flag
        // tells date_and_send to fill in the prepared bytes.
        ts->i_flags |= BLOCK_FLAG_HAS_PCR;
    } else if (adaptation) {
        // With 100 bytes of payload, 84 are left over: the length byte says 83, then come a flags
        // byte and 82 bytes of 0xFF. With 183 bytes of payload, the single spare byte is a length
        // byte of 0.
        p[4] = uint8_t(stuffing - 1);
        if (stuffing >= 2) {
            p[5] = 0x00;
            memset(p + 6, 0xFF, stuffing - 2);
        }
    }
    memcpy(p + 188 - payload, pes->p_buffer + st->i_pes_used, payload);
    ts->i_dts = pes->i_dts;
    // Only the first packet of a key picture keeps the mark, because the mux loop puts tables in
    // front of each packet that has it.
    if (start && (pes->i_flags & BLOCK_FLAG_TYPE_I) && !(pes->i_flags & BLOCK_FLAG_CONTINUED))
        ts->i_flags |= BLOCK_FLAG_TYPE_I;

    st->i_pes_used += payload;
    const int64_t size = int64_t(pes->i_buffer);
    // Moves the stream's dts forward in proportion to the bytes sent, so that a large PES takes
    // turns with other streams instead of going out in one run.
    st->i_pes_dts = pes->i_dts + pes->i_length * int64_t(st->i_pes_used) / size;
    st->i_pes_length -= pes->i_length * int64_t(payload) / size;
    // At the end of a PES the times are taken afresh from the chain, which also removes the
    // rounding left by the proportional steps.
    if (st->i_pes_used >= pes->i_buffer) {
        block_Release(block_FifoGet(&st->chain_pes));
        st->i_pes_used = 0;
        recompute_pes_times(st);
    }
    return ts;
}

size_t chain_count(const block_t* b)
{
    size_t n = 0;
    for (; b; b = b->p_next)
        ++n;
    return n;
}

// Dates the packets of a chain evenly over [dts, dts + length), writes the PCRs
// and hands the chain to the owner.
void date_and_send(ts_multiplexer* mux, block_t* chain, int64_t length, int64_t dts)
{
    const ts_mux_sys& sys = *mux->p_sys;
    const int64_t n = int64_t(chain_count(chain));
    if (n == 0)
        return;
    // A span under one millisecond, or a negative one, is replaced by one microsecond per packet,
    // so that the dates still rise.
    if (length / 1000 <= 0)
        length = n;
    int64_t i = 0;
    for (block_t* p = chain; p; p = p->p_next, ++i) {
        // Multiplying before dividing keeps rounding from adding up: four packets over 10000 are
        // dated 0, 2500, 5000 and 7500 after dts.
        p->i_dts = dts + length * i / n;
        p->i_length = length / n;
        if (p->i_flags & BLOCK_FLAG_HAS_PCR) {
            // Converts microseconds to the 90 kHz PCR base, cut to its 33 bits: 1000000 becomes
            // 90000. The PCR runs behind the packet's date by the dts delay.
            uint64_t base = uint64_t((p->i_dts - sys.i_dts_delay) * 9 / 100) & 0x1FFFFFFFFull;
            uint8_t* b = p->p_buffer;
            b[6] = uint8_t(base >> 25);
            b[7] = uint8_t(base >> 17);
            b[8] = uint8_t(base >> 9);
            b[9] = uint8_t(base >> 1);
            // The base's lowest bit shares this byte with six reserved bits set to 1 and the top
            // bit of the extension, which is left at 0.
            b[10] = uint8_t((base & 1) << 7 | 0x7E);
            b[11] = 0x00;
        }
        // The shaping margin is added only after the PCR has been worked out, so it moves the
        // sending date and not the clock in the stream.
        p->i_dts += sys.i_shaping_delay * 3 / 2;
    }
    // The chain changes hands here: the output callback takes it over, or it is released when
    // there is none.
    if (mux->pf_output)
        mux->pf_output(mux->p_owner, chain);
    else
        block_ChainRelease(chain);
}

// Spreads the cycle's packets over [pcr_dts, pcr_dts + pcr_length); a run of
// packets that would leave later than their own dts allows is dated up to that
// dts on its own, and the rest is scheduled again from there.
void schedule_and_send(ts_multiplexer* mux, block_t* chain, int64_t pcr_length, int64_t pcr_dts)
{
    // Each round takes at least one packet off the chain, so the loop ends. Example: four packets
    // over 1000000 are due at 0, 250000, 500000 and 750000, with a dts delay of 300000. If the
    // third has dts 200000, it is late, as 200000 + 200000 < 500000. If the fourth has dts 500000,
    // it is less late and ends the run. The first three are dated over 200000, and the fourth is
    // scheduled again over 200000 to 1000000.
    const ts_mux_sys& sys = *mux->p_sys;
    while (chain) {
        const int64_t n = int64_t(chain_count(chain));
        if (pcr_length <= 0)
            pcr_length = n;
        block_t* done = nullptr;
        block_t** done_tail = &done;
        int64_t i = 0;
        bool split = false;
        while (chain) {
            const int64_t due = pcr_dts + pcr_length * i / n;
            block_t* p = chain;
            if (p->i_dts + sys.i_dts_delay * 2 / 3 < due) {
                // Late: move it and the packets that are at least as late.
                int64_t max_diff = due - p->i_dts;
                chain = p->p_next;
                p->p_next = nullptr;
                *done_tail = p;
                done_tail = &p->p_next;
                ++i;
                int64_t last_dts = p->i_dts;
                while (chain) {
                    const int64_t next_due = pcr_dts + pcr_length * i / n;
                    // The run goes on only while the lateness does not shrink; the first packet
                    // that is less late begins the new schedule.
                    if (next_due - chain->i_dts < max_diff)
                        break;
                    max_diff = std::max(max_diff, next_due - chain->i_dts);
                    block_t* q = chain;
                    chain = q->p_next;
                    q->p_next = nullptr;
                    *done_tail = q;
                    done_tail = &q->p_next;
                    last_dts = q->i_dts;
                    ++i;
                }
                // The end of the span stays fixed: the packets that are left share what remains
                // between the run's last dts and this point.
                const int64_t end = pcr_dts + pcr_length;
                date_and_send(mux, done, last_dts - pcr_dts, pcr_dts);
                pcr_length = end - last_dts;
                pcr_dts = last_dts;
                split = true;
                break;
            }
            chain = p->p_next;
            p->p_next = nullptr;
            *done_tail = p;
            done_tail = &p->p_next;
            ++i;
        }
        if (!split) {
            date_and_send(mux, done, pcr_length, pcr_dts);
            return;
        }
    }
}

} // namespace

// Returns 0, or -2 when memory or the dvbpsi handle cannot be had. mux->p_sys is set only at the
// very end, so a failed open leaves mux as it was.
int ts_multiplexer_open(ts_multiplexer* mux, const ts_mux_config& config)
{
    ts_mux_sys* sys = new (std::nothrow) ts_mux_sys;
    if (!sys)
        return -2;
    sys->p_dvbpsi = dvbpsi_new(&dvbpsi_message, DVBPSI_MSG_DEBUG);
    if (!sys->p_dvbpsi) {
        delete sys;
        return -2;
    }
    sys->b_es_id_pid = config.es_id_pid != 0;

    if (config.mux_pmt) {
        int program = 0;
        for (long v : number_list(config.mux_pmt)) {
            // A 0 in the list starts the next program: "17,18,0,33" puts ids 17 and 18 in program
            // 0 and id 33 in program 1.
            if (v == 0) {
                if (program + 1 >= TS_MAX_PMT) {
                    printf("Number of PMTs > %d\n", TS_MAX_PMT);
                    continue;
                }
                ++program;
                continue;
            }
            if (sys->i_es_map >= TS_MAX_PMT_PID - 1) {
                printf("Number of pids in PMT > %d\n", TS_MAX_PMT_PID);
                continue;
            }
            sys->es_map[sys->i_es_map++] = {int(v), program};
        }
        sys->i_num_pmt = program + 1;
        std::sort(sys->es_map, sys->es_map + sys->i_es_map,
                  [](const ts_mux_sys::es_program& a, const ts_mux_sys::es_program& b) { return a.i_es_id < b.i_es_id; });
    }

    // Versions and identifiers come from a fixed pseudo-random sequence.
    unsigned short seed[3] = {1, 2, 3};
    // The order of the draws matters: with the same configuration, the same values come out at
    // every start. A given tsid skips its draw and so changes the values after it.
    sys->i_pat_version = int(nrand48(seed) & 0x1F);
    sys->i_tsid = config.tsid ? int(config.tsid & 0xFFFF) : int(nrand48(seed) & 0xFFFF);
    sys->i_netid = int(nrand48(seed) & 0xFFFF);
    // The given value replaces a draw already made, so setting netid does not disturb the PMT
    // version drawn next.
    if (config.netid)
        sys->i_netid = int(config.netid & 0xFFFF);
    sys->i_pmt_version = int(nrand48(seed) & 0x1F);

    sys->sdt.i_pid = 0x11;
    if (config.sdt_desc) {
        sys->b_sdt = true;
        std::vector<std::string> fields;
        std::string field;
        // Empty fields are kept, since position decides the meaning: providers and names
        // alternate. "P1,N1,P2" gives program 0 both, and program 1 a provider with sdt_named left
        // unset.
        for (const char* p = config.sdt_desc;; ++p) {
            if (*p == ',' || *p == 0) {
                fields.push_back(field);
                field.clear();
                if (!*p || fields.size() >= 128)
                    break;
            } else {
                field += *p;
            }
        }
        for (size_t k = 0; k < fields.size() && k / 2 < size_t(TS_MAX_PMT); k += 2) {
            sys->sdt_provider[k / 2] = fields[k];
            if (k + 1 < fields.size()) {
                sys->sdt_name[k / 2] = fields[k + 1];
                sys->sdt_named[k / 2] = true;
            }
        }
    }

    sys->b_data_alignment = config.data_alignment != 0;
    int programs = 0;
    if (config.program_pmt) {
        // Zeros are passed over here and do not use up a slot: "5,0,7" numbers the first two
        // programs 5 and 7, and the third falls back to 3.
        for (long v : number_list(config.program_pmt)) {
            if (v == 0) {
                if (programs > TS_MAX_PMT - 1)
                    printf("Number of PMTs > maximum (%d)\n", TS_MAX_PMT);
                continue;
            }
            if (programs < TS_MAX_PMT)
                sys->i_pmt_program_number[programs++] = int(v);
        }
    }
    for (int i = 0; i < TS_MAX_PMT; ++i)
        if (i >= programs)
            sys->i_pmt_program_number[i] = i + 1;

    const int pmt_pid = config.pmt_pid ? int(config.pmt_pid) : 0x42;
    for (int i = 0; i < sys->i_num_pmt; ++i)
        sys->pmt[i].i_pid = pmt_pid + i;
    // Automatic PIDs are handed out by incrementing first, so they start one above this value.
    // With one PMT at 66 and a video PID of 100 it ends up at 101, and the first automatic PID is
    // 102.
    sys->i_pid_free = pmt_pid + sys->i_num_pmt - 1 + 1;
    for (int64_t pid : {config.video_pid, config.audio_pid, config.spu_pid})
        if (pid + 1 > sys->i_pid_free)
            sys->i_pid_free = int(pid + 1);
    sys->i_pid_video = config.video_pid;
    sys->i_pid_audio = config.audio_pid;
    sys->i_pid_spu = config.spu_pid;
    // 0x1FFF is the PID that says no stream carries a PCR; it holds until an input qualifies.
    sys->i_pcr_pid = 0x1FFF;

    sys->i_shaping_delay = config.shaping * 1000;
    // The shaping delay has to be settled first, because the PCR delay is checked against it:
    // shaping 0 becomes 200000, and a PCR delay of 250 ms is then too long and becomes 70000.
    if (sys->i_shaping_delay <= 0) {
        printf("invalid shaping (%" PRId64 "ms) resetting to 200ms\n", sys->i_shaping_delay / 1000);
        sys->i_shaping_delay = 200000;
    }
    sys->i_pcr_delay = config.pcr * 1000;
    if (sys->i_pcr_delay <= 0 || sys->i_pcr_delay >= sys->i_shaping_delay) {
        printf("invalid pcr delay (%" PRId64 "ms) resetting to 70ms\n", sys->i_pcr_delay / 1000);
        sys->i_pcr_delay = 70000;
    }
    sys->i_dts_delay = config.dts_delay * 1000;
    printf("shaping=%" PRId64 " pcr=%" PRId64 " dts_delay=%" PRId64 "\n", sys->i_shaping_delay, sys->i_pcr_delay,
           sys->i_dts_delay);
    sys->b_use_key_frames = config.use_key_frames != 0;
    mux->p_sys = sys;
    return 0;
}

// Returns -1 for a codec that cannot be carried and -2 when memory runs out; in both cases nothing
// has been changed yet. On success input->p_stream owns the new state until the input is removed.
int ts_multiplexer_add_input(ts_multiplexer* mux, ts_input* input)
{
    ts_mux_sys& sys = *mux->p_sys;
    const es_format_t& fmt = input->fmt;
    int stream_type = 0, stream_id = 0;
    if (!stream_of(fmt, &stream_type, &stream_id))
        return -1;
    ts_stream* st = new (std::nothrow) ts_stream;
    if (!st)
        return -2;
    if (sys.b_es_id_pid) {
        // PIDs have 13 bits, so only the low bits of the id count.
        st->i_pid = fmt.i_id & 0x1FFF;
    } else {
        int64_t* configured = fmt.i_cat == VIDEO_ES ? &sys.i_pid_video
                              : fmt.i_cat == AUDIO_ES ? &sys.i_pid_audio
                              : fmt.i_cat == SPU_ES   ? &sys.i_pid_spu
                                                      : nullptr;
        // A configured PID is used once and then zeroed; a second stream of the same category gets
        // an automatic one.
        if (configured && *configured) {
            st->i_pid = int(*configured);
            *configured = 0;
        } else {
            st->i_pid = ++sys.i_pid_free;
        }
    }
    printf("adding input codec=%4.4s pid=%d\n", reinterpret_cast<const char*>(&fmt.i_codec), st->i_pid);
    st->i_stream_type = stream_type;
    st->i_stream_id = stream_id;
    st->i_es_id = fmt.i_id;
    const uint32_t c = fmt.i_codec;
    if (c == fourcc("mp4v") || c == fourcc("mp4a") || c == fourcc("subt"))
        st->i_es_id = st->i_pid;
    if (c == fourcc("mp4a") || c == fourcc("subt"))
        ++sys.i_mpeg4_streams;
    if (stream_type == 0xA0) {
        st->i_bih_codec = c;
        st->i_bih_width = int(fmt.video_width);
        st->i_bih_height = int(fmt.video_height);
    }

    st->i_langs = 1 + int(fmt.extra_languages.size());
    // Four bytes per language, the main one first. A language without text keeps its zeros, so the
    // others stay at their own index.
    st->lang.assign(size_t(st->i_langs) * 4, 0);
    std::vector<const std::string*> texts = {&fmt.psz_language};
    for (const std::string& l : fmt.extra_languages)
        texts.push_back(&l);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i]->empty())
            continue;
        const char* code = iso639_2T_of(*texts[i]);
        memcpy(&st->lang[i * 4], code, 3);
        printf("    - lang=%3.3s\n", code);
    }

    if (c == fourcc("subt"))
        st->extra.assign(timed_text_description, timed_text_description + sizeof timed_text_description);
    else if (fmt.i_extra && fmt.p_extra)
        st->extra.assign(fmt.p_extra, fmt.p_extra + fmt.i_extra);

    input->p_stream = st;
    // The table's contents change with the streams, so its 5-bit version moves on, wrapping from
    // 31 to 0, to let receivers notice.
    sys.i_pmt_version = (sys.i_pmt_version + 1) % 32;
    // The first input that is not a subtitle takes the PCR, and a video input always takes it
    // over, even from an earlier video.
    if (fmt.i_cat != SPU_ES && (!sys.p_pcr_input || fmt.i_cat == VIDEO_ES)) {
        sys.p_pcr_input = input;
        sys.i_pcr_pid = st->i_pid;
        printf("new PCR PID is %d\n", sys.i_pcr_pid);
    }
    return 0;
}

// An input without stream state is left alone, so a second removal does nothing.
int ts_multiplexer_remove_input(ts_multiplexer* mux, ts_input* input)
{
    ts_mux_sys& sys = *mux->p_sys;
    ts_stream* st = input->p_stream;
    if (!st)
        return 0;
    printf("removing input pid=%d\n", st->i_pid);
    if (sys.p_pcr_input == input) {
        ts_input* next = nullptr;
        // The first pass looks for another video input, the second accepts anything but subtitles.
        // When both fail, there is no PCR input and the mux call drops incoming frames.
        for (int pass = 0; pass < 2 && !next; ++pass)
            for (int i = 0; i < mux->i_inputs && !next; ++i) {
                ts_input* other = mux->pp_inputs[i];
                if (other == input || !other->p_stream)
                    continue;
                if (pass == 0 ? other->fmt.i_cat == VIDEO_ES : other->fmt.i_cat != SPU_ES)
                    next = other;
            }
        sys.p_pcr_input = next;
        sys.i_pcr_pid = next ? next->p_stream->i_pid : 0x1FFF;
        printf("new PCR PID is %d\n", sys.i_pcr_pid);
    }
    block_FifoEmpty(&st->chain_pes);
    // Undoes the count made at adding. Timed text is recognised by its stream id, but "mp4a" has
    // an ordinary audio id and needs the codec test below.
    if (st->i_stream_id == 0xFA || st->i_stream_id == 0xFB || st->i_stream_id == 0xFE)
        --sys.i_mpeg4_streams;
    if (input->fmt.i_codec == fourcc("mp4a"))
        --sys.i_mpeg4_streams; // counted when it was added
    delete st;
    input->p_stream = nullptr;
    sys.i_pmt_version = (sys.i_pmt_version + 1) % 32;
    return 0;
}

int ts_multiplexer_mux(ts_multiplexer* mux, bool flush)
{
    ts_mux_sys& sys = *mux->p_sys;
    // Without a clock nothing can be dated, so waiting frames are thrown away instead of piling
    // up.
    if (!sys.p_pcr_input) {
        for (int i = 0; i < mux->i_inputs; ++i)
            block_FifoEmpty(mux->pp_inputs[i]->p_fifo);
        puts("waiting for PCR streams");
        return 0;
    }
    ts_input* pcr_input = sys.p_pcr_input;
    ts_stream* pcr = pcr_input->p_stream;
    // The PCR input is visited first, then the others in their order.
    std::vector<ts_input*> order = {pcr_input};
    for (int i = 0; i < mux->i_inputs; ++i)
        if (mux->pp_inputs[i] != pcr_input && mux->pp_inputs[i]->p_stream)
            order.push_back(mux->pp_inputs[i]);

    // Each round sends one span of the PCR stream. The way out is an input that is not a subtitle
    // and runs short of frames; what has been gathered by then stays in the chains.
    for (;;) {
        // A call may return after a key picture has closed the span but before the other inputs
        // have caught up. b_key_frame remembers this, so the next call does not make the span
        // longer.
        int64_t target = pcr->b_key_frame ? pcr->i_pes_length : sys.i_shaping_delay;
        // Flushing waits for no more PCR-stream data than is already held.
        if (flush && pcr->i_pes_length > 0)
            target = std::min(target, pcr->i_pes_length);
        // Gather frames until every input covers the PCR stream's time span.
        for (bool more = true; more;) {
            // Every pass takes at most one frame per input and repeats until a pass finds nobody
            // in need. With a target of 200000 and frames of 40000, an empty PCR stream needs
            // five.
            more = false;
            for (ts_input* in : order) {
                ts_stream* st = in->p_stream;
                const bool is_pcr = in == pcr_input;
                const bool spu = in->fmt.i_cat == SPU_ES;
                // The PCR stream must reach the target length; the others only have to reach the
                // end of the PCR stream's chain.
                if ((!is_pcr || st->i_pes_length >= target) &&
                    st->i_pes_dts + st->i_pes_length >= pcr->i_pes_dts + pcr->i_pes_length)
                    continue;
                const size_t count = block_FifoCount(in->p_fifo);
                if (spu) {
                    // Subtitles come rarely, so an empty subtitle input must not hold up the rest.
                    if (count == 0)
                        continue;
                    if (count == 1) {
                        const int64_t ahead = block_FifoShow(in->p_fifo)->i_dts - pcr->i_pes_dts;
                        if (ahead > target && ahead < 100 * second)
                            continue; // too early: wait
                        // A lone subtitle due within 10 ms, already past, or 100 s or more ahead
                        // replaces whatever its stream still has unsent.
                        if (!(ahead > 10000 && ahead < 100 * second))
                            drop_pes_chain(st);
                    }
                } else if (count <= 1) {
                    // A frame's duration comes from its successor: wait for it.
                    return 0;
                }
                more = true;
                block_t* data = take_frame(sys, in, is_pcr);
                if (!data)
                    continue; // no memory: the frame is dropped
                block_t* next = block_FifoShow(in->p_fifo);
                // A frame lasts until its successor's dts. Subtitles do not follow on from each
                // other like that: timed text keeps its own duration, other kinds get a nominal
                // 1000.
                if (next && !spu)
                    data->i_length = next->i_dts - data->i_dts;
                else if (in->fmt.i_codec != fourcc("subt"))
                    data->i_length = 1000;

                // Two streams more than 10 s apart, or a dts that goes back before the chain,
                // cannot share a schedule. After the drop the chain's dts is 0, which switches the
                // tests against it off, so a following frame can set a new starting point.
                if ((pcr->i_pes_dts > 0 && data->i_dts - 10 * second > pcr->i_pes_dts + pcr->i_pes_length) ||
                    data->i_dts < st->i_pes_dts ||
                    (st->i_pes_dts > 0 && !spu && data->i_dts - 10 * second > st->i_pes_dts + st->i_pes_length)) {
                    // Time stamps out of line: start this input (and the PCR stream) afresh.
                    block_Release(data);
                    drop_pes_chain(st);
                    if (!spu)
                        drop_pes_chain(pcr);
                    continue;
                }

                int header_size = 0;
                bool alignment = sys.b_data_alignment;
                block_t* clear_text = nullptr;
                if (in->fmt.i_codec == fourcc("subt")) {
                    if (data->i_buffer > 0 && data->p_buffer[data->i_buffer - 1] == 0)
                        --data->i_buffer;
                    const bool blank = data->i_buffer == 1 && data->p_buffer[0] == ' ';
                    const size_t text = data->i_buffer;
                    // Timed text carries a 16-bit big-endian length in front: "Hi" becomes 00 02
                    // 'H' 'i'.
                    data = block_Realloc(data, 2, text);
                    if (!data)
                        continue;
                    data->p_buffer[0] = uint8_t(text >> 8);
                    data->p_buffer[1] = uint8_t(text);
                    // Text stays up until another sample replaces it, so a one-space sample dated
                    // at the end of its duration follows to clear it. A sample that is itself
                    // blank needs none.
                    if (data->i_length > 0 && !blank) {
                        clear_text = block_Alloc(3);
                        if (clear_text) {
                            clear_text->p_buffer[0] = 0;
                            clear_text->p_buffer[1] = 1;
                            clear_text->p_buffer[2] = ' ';
                            clear_text->i_pts = clear_text->i_dts = data->i_dts + data->i_length;
                            clear_text->i_length = 1000;
                        }
                    }
                } else if (in->fmt.i_codec == fourcc("telx")) {
                    header_size = 36;
                    alignment = true;
                } else if (!spu && (data->i_length < 0 || data->i_length > 2 * second)) {
                    data->i_length = 1000;
                }
                if (in->fmt.i_codec == fourcc("drac"))
                    alignment = true;

                // Kept aside because the block goes to EStoPES below and is not to be read after
                // that.
                const int64_t frame_length = data->i_length;
                const int64_t frame_dts = data->i_dts;
                const uint32_t frame_flags = data->i_flags;
                if (st->i_stream_id == 0xA0 && data->i_pts <= 0)
                    data->i_pts = data->i_dts;
                block_t* pes = nullptr;
                EStoPES(&pes, data, &in->fmt, st->i_stream_id, 1, alignment, header_size,
                        in->fmt.i_codec == fourcc("drac") ? INT32_MAX : 0);
                if (!pes) {
                    block_Release(clear_text);
                    continue; // no memory: the frame is dropped, the chain stays as it was
                }
                st->i_pes_length += frame_length;
                if (st->i_pes_dts == 0)
                    st->i_pes_dts = frame_dts;
                block_FifoPut(&st->chain_pes, pes);
                if (clear_text) {
                    block_t* clear_pes = nullptr;
                    EStoPES(&clear_pes, clear_text, &in->fmt, st->i_stream_id, 1, alignment, 0, 0);
                    if (clear_pes) {
                        st->i_pes_length += clear_pes->i_length;
                        block_FifoPut(&st->chain_pes, clear_pes);
                    }
                }
                if (flush && is_pcr)
                    target = st->i_pes_length;
                // Ends the span right after a key picture once more than 400 ms are held. With 200
                // ms shaping and 40 ms frames the chain stays below 240 ms, so this matters only
                // for longer shaping delays or frames.
                if (sys.b_use_key_frames && is_pcr && (frame_flags & BLOCK_FLAG_TYPE_I) &&
                    !(frame_flags & BLOCK_FLAG_CONTINUED) && st->i_pes_length > 400000) {
                    target = st->i_pes_length;
                    st->b_key_frame = true;
                }
            }
        }

        pcr->b_key_frame = false;
        // The span is fixed before any packet is cut, because cutting moves the stream's dts and
        // length.
        const int64_t pcr_length = pcr->i_pes_length;
        const int64_t pcr_dts = pcr->i_pes_dts;
        const int64_t pcr_end = pcr_dts + pcr_length;

        // How many packets this cycle will carry, for spacing the PCRs.
        int64_t packet_count = 0;
        for (ts_input* in : order) {
            const ts_stream* st = in->p_stream;
            for (const block_t* b = block_FifoShow(const_cast<ts_block_fifo*>(&st->chain_pes)); b; b = b->p_next) {
                if (b->i_dts > pcr_end)
                    break;
                size_t bytes = b->i_buffer;
                if (b == st->chain_pes.p_first)
                    bytes -= st->i_pes_used;
                // Counts in whole packets of 184 bytes. The first PES may be partly sent, so its
                // used bytes have been taken off above.
                int64_t packets = int64_t((bytes + 183) / 184);
                // A PES reaching past the end counts in proportion: 40 packets lasting 40000, of
                // which 10000 fall inside, count as 10.
                if (b->i_dts + b->i_length > pcr_end && b->i_length > 0)
                    packets = packets * (pcr_end - b->i_dts) / b->i_length;
                packet_count += packets;
            }
        }
        // Adds the room lost to PCR fields, 8 bytes each: a span of 200000 with a PCR every 70000
        // loses 22 bytes, rounded up to one packet.
        packet_count += (8 * pcr_length / sys.i_pcr_delay + 175) / 176;
        block_t* chain = ts_psi_tables(mux, pcr_dts);
        block_t** tail = &chain;
        int64_t packet_pos = 0;
        for (block_t* b = chain; b; b = b->p_next, ++packet_pos)
            tail = &b->p_next;
        packet_count += packet_pos;
        block_t* first_psi = chain;
        bool first_packet = true;

        for (;;) {
            ts_input* best = nullptr;
            // The stream with the earliest unsent dts goes next; on a tie the earlier input wins.
            // A dts of 0 marks an empty chain and is passed over.
            for (int i = 0; i < mux->i_inputs; ++i) {
                ts_input* in = mux->pp_inputs[i];
                if (in->p_stream && in->p_stream->i_pes_dts > 0 &&
                    (!best || in->p_stream->i_pes_dts < best->p_stream->i_pes_dts))
                    best = in;
            }
            // Data after the span stays in its chain and goes out with a later one.
            if (!best || best->p_stream->i_pes_dts > pcr_end)
                break;
            bool with_pcr = false;
            if (best == pcr_input) {
                // Estimates when this packet will leave from its place in the count: packet 50 of
                // 200 in a span of 200000 leaves 50000 after its start.
                const int64_t at = pcr_dts + (packet_count > 0 ? packet_pos * pcr_length / packet_count : 0);
                if (at >= sys.i_pcr + sys.i_pcr_delay) {
                    with_pcr = true;
                    sys.i_pcr = at;
                }
            }
            block_t* ts = pes_ts_packet(best->p_stream, with_pcr);
            if (!ts)
                break; // no memory: the rest waits for the next cycle
            if (sys.b_use_key_frames && (ts->i_flags & BLOCK_FLAG_TYPE_I)) {
                // A key picture at the front already has the cycle's tables before it, so these
                // are only marked. One further on gets fresh tables of its own, linked in ahead of
                // its packet so that a receiver can start there.
                if (first_packet) {
                    if (first_psi)
                        first_psi->i_flags |= BLOCK_FLAG_HEADER;
                } else if (block_t* group = ts_psi_tables(mux, ts->i_dts)) {
                    group->i_flags |= BLOCK_FLAG_HEADER;
                    *tail = group;
                    // Moves tail to the end of the added tables and counts them on both sides, so
                    // that later PCR estimates stay in proportion.
                    for (; *tail; tail = &(*tail)->p_next) {
                        ++packet_count;
                        ++packet_pos;
                    }
                }
            }
            *tail = ts;
            tail = &ts->p_next;
            ++packet_pos;
            first_packet = false;
        }
        schedule_and_send(mux, chain, pcr_length, pcr_dts);
    }
}

// Frees the shared state only. Inputs have to be removed earlier, since removing one reads p_sys,
// which is null from here on. Closing twice does nothing.
void ts_multiplexer_close(ts_multiplexer* mux)
{
    ts_mux_sys* sys = mux->p_sys;
    if (!sys)
        return;
    dvbpsi_delete(sys->p_dvbpsi);
    delete sys;
    mux->p_sys = nullptr;
}

ts_mux_info ts_multiplexer_info(const ts_multiplexer* mux)
{
    // Needs an open multiplexer. The values are a snapshot: the PMT version and PCR PID change as
    // inputs come and go.
    const ts_mux_sys& s = *mux->p_sys;
    return {s.i_tsid, s.i_netid, s.i_pat_version, s.i_pmt_version, s.i_pcr_pid, s.i_shaping_delay, s.i_pcr_delay,
            s.i_dts_delay};
}
