/*
 * Builds the chain of 188-byte packets that carries the PAT, one PMT per program and, when
 * enabled, the SDT. ts_psi_tables fills libdvbpsi's table structures from ts_mux_sys and the
 * inputs, has the library generate sections, and passes these through sections_to_ts to
 * section_to_ts, which cuts them into packets. One tail pointer runs through all the steps, so
 * packets leave in the order in which the tables are built. Continuity counters live in the
 * ts_psi_stream objects of ts_mux_sys and run on from one call to the next. The IOD helpers
 * assemble nested descriptors as byte vectors, innermost first.
 */
#include "outputs/ts_mux_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>
}

namespace {

// Appends the TS packets of one PSI section block (pointer field and section) to
// *tail: the payload unit start on the first packet, full packets without an
// adaptation field, the last short one stuffed through its adaptation field.
void section_to_ts(ts_psi_stream& stream, const uint8_t* data, size_t size, int64_t dts, block_t*** tail)
{
    size_t at = 0;
    bool first = true;
    // A block of 200 bytes gives a full packet of 184 and a second one of 16. For the second, af
    // is 167: one flags byte and 166 bytes of 0xFF fill offsets 5 to 171, and the payload starts
    // at 172.
    while (at < size) {
        size_t payload = std::min<size_t>(size - at, 184);
        block_t* ts = block_Alloc(188);
        if (!ts)
            return;
        uint8_t* p = ts->p_buffer;
        p[0] = 0x47;
        p[1] = uint8_t((first ? 0x40 : 0) | ((stream.i_pid >> 8) & 0x1F));
        p[2] = uint8_t(stream.i_pid);
        const bool short_packet = payload < 184;
        // 0x10 announces payload only, 0x30 an adaptation field followed by payload. The counter
        // shares this byte, so it must stay within 0 to 15.
        p[3] = uint8_t((short_packet ? 0x30 : 0x10) | stream.i_continuity_counter);
        stream.i_continuity_counter = (stream.i_continuity_counter + 1) % 16;
        if (short_packet) {
            // 183 is the packet less its 4-byte header and the length byte itself. A payload of
            // 183 gives af 0: the length byte alone fills the gap and there is no flags byte.
            const size_t af = 183 - payload; // adaptation_field_length
            p[4] = uint8_t(af);
            if (af > 0) {
                // Only a packet with a flags byte can signal the discontinuity, so the mark stays
                // set until such a packet is written and is then cleared.
                p[5] = stream.b_discontinuity ? 0x80 : 0x00;
                stream.b_discontinuity = false;
                memset(p + 6, 0xFF, af - 1);
            }
        }
        memcpy(p + 188 - payload, data + at, payload);
        ts->i_dts = dts;
        **tail = ts;
        *tail = &ts->p_next;
        at += payload;
        first = false;
    }
}

// Every section of a generated list as TS packets on the stream's PID.
void sections_to_ts(ts_psi_stream& stream, dvbpsi_psi_section_t* section, int64_t dts, block_t*** tail)
{
    for (; section; section = section->p_next) {
        // For sections with the long syntax p_payload_end stops before the CRC_32, so its 4 bytes
        // are added here; without them receivers would reject the table.
        size_t length = size_t(section->p_payload_end - section->p_data) + (section->b_syntax_indicator ? 4 : 0);
        std::vector<uint8_t> block(length + 1);
        // Zero means that the section starts right after this byte. Each section gets its own
        // block and so begins in a new packet.
        block[0] = 0; // pointer_field
        memcpy(block.data() + 1, section->p_data, length);
        section_to_ts(stream, block.data(), block.size(), dts, tail);
    }
}

// The expandable size field of an MPEG-4 descriptor in its 3-byte form.
void put_size24(std::vector<uint8_t>& out, size_t size)
{
    // Seven bits go in each byte, and the top bit says that another follows: 300 becomes 0x80 0x82
    // 0x2C. Three bytes hold sizes up to 2097151.
    out.push_back(uint8_t(0x80 | ((size >> 14) & 0x7F)));
    out.push_back(uint8_t(0x80 | ((size >> 7) & 0x7F)));
    out.push_back(uint8_t(size & 0x7F));
}

// The size precedes the body, so a nested descriptor must be complete before its parent is
// written. Tag and size add 4 bytes.
void put_descriptor(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& body)
{
    out.push_back(tag);
    put_size24(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// DecoderConfigDescriptor of one MPEG-4 system stream.
std::vector<uint8_t> decoder_config(const ts_stream& st)
{
    int object_type = 0, stream_type = 0;
    switch (st.i_stream_type) {
    case 0x10: object_type = 0x20; stream_type = 4; break;
    case 0x1B: object_type = 0x21; stream_type = 4; break;
    case 0x0F:
    case 0x11: object_type = 0x40; stream_type = 5; break;
    case 0x12: object_type = 0x0B; stream_type = 4; break; // timed text
    default: puts("Unsupported stream_type => broken IOD"); break;
    }
    std::vector<uint8_t> d;
    d.push_back(uint8_t(object_type));
    // Stream type 4 gives 0x11 and 5 gives 0x15.
    d.push_back(uint8_t(stream_type << 2 | 0x01)); // upStream 0, reserved 1
    // The buffer size takes 3 bytes and each bitrate 4, high byte first, which makes the fixed
    // part 13 bytes long.
    const uint32_t buffer_size = 0x100000, max_bitrate = 0x7FFFFFFF, avg_bitrate = 0;
    d.push_back(uint8_t(buffer_size >> 16));
    d.push_back(uint8_t(buffer_size >> 8));
    d.push_back(uint8_t(buffer_size));
    for (uint32_t v : {max_bitrate, avg_bitrate})
        for (int s = 24; s >= 0; s -= 8)
            d.push_back(uint8_t(v >> s));
    if (!st.extra.empty())
        put_descriptor(d, 0x05, st.extra); // DecoderSpecificInfo
    return d;
}

// The IOD descriptor of program 1: an InitialObjectDescriptor with one
// ES_Descriptor per MPEG-4 system stream (PES stream ids 0xFA, 0xFB, 0xFE).
std::vector<uint8_t> iod_descriptor(ts_multiplexer* mux)
{
    std::vector<uint8_t> iod;
    iod.push_back(0x00);
    iod.push_back(0x4F); // ObjectDescriptorID 1, URL 0, inline profiles 0, reserved 0xF
    for (uint8_t level : {0xFF, 0xFF, 0xFE, 0xFE, 0xFF}) // OD, scene, audio, visual, graphics
        iod.push_back(level);
    for (int i = 0; i < mux->i_inputs; ++i) {
        if (!mux->pp_inputs[i]->p_stream)
            continue;
        const ts_stream& st = *mux->pp_inputs[i]->p_stream;
        if (st.i_stream_id != 0xFA && st.i_stream_id != 0xFB && st.i_stream_id != 0xFE)
            continue;
        std::vector<uint8_t> es;
        es.push_back(uint8_t(st.i_es_id >> 8));
        es.push_back(uint8_t(st.i_es_id));
        es.push_back(0x1F); // no dependence, URL or OCR stream; priority 31
        // The decoder configuration comes before the SL configuration, the order in which MPEG-4
        // Systems lays out an ES_Descriptor.
        put_descriptor(es, 0x04, decoder_config(st));
        put_descriptor(es, 0x06, {0x02}); // SLConfigDescriptor, predefined
        put_descriptor(iod, 0x03, es);
    }
    std::vector<uint8_t> out = {0x11, 0x01}; // IOD_label_scope, IOD_label
    put_descriptor(out, 0x02, iod);
    return out;
}

// The program index of an input: from the es-id map, else program 1.
int program_of(const ts_mux_sys& sys, int es_id)
{
    // The binary search needs es_map sorted by i_es_id in ascending order. With an empty map each
    // input lands in program index 0.
    const ts_mux_sys::es_program* end = sys.es_map + sys.i_es_map;
    const ts_mux_sys::es_program* it = std::lower_bound(
        sys.es_map, end, es_id, [](const ts_mux_sys::es_program& e, int id) { return e.i_es_id < id; });
    return it != end && it->i_es_id == es_id ? it->i_pmt : 0;
}

// Adds at most one format-specific descriptor, tested by stream type before codec, and then the
// language descriptor. Teletext leaves early and gets no language descriptor. libdvbpsi copies the
// bytes, so the local buffers may go out of scope.
void add_stream_descriptors(dvbpsi_pmt_es_t* es, const ts_input& input)
{
    const ts_stream& st = *input.p_stream;
    const uint32_t codec = input.fmt.i_codec;
    if (st.i_stream_id == 0xFA || st.i_stream_id == 0xFB) {
        // The ES id repeats the one in the IOD's ES_Descriptor; this is how a receiver links the
        // PID to its MPEG-4 description.
        uint8_t sl[2] = {uint8_t(st.i_es_id >> 8), uint8_t(st.i_es_id)};
        dvbpsi_pmt_es_descriptor_add(es, 0x1F, 2, sl);
    }
    if (st.i_stream_type == 0xA0) {
        std::vector<uint8_t> d;
        // The codec goes out low byte first, but the three numbers after it high byte first: a
        // width of 720 is written as 0x02 0xD0.
        for (int s = 0; s < 32; s += 8)
            d.push_back(uint8_t(st.i_bih_codec >> s));
        size_t extra = std::min<size_t>(st.extra.size(), 502);
        for (unsigned v : {unsigned(st.i_bih_width), unsigned(st.i_bih_height), unsigned(extra)}) {
            d.push_back(uint8_t(v >> 8));
            d.push_back(uint8_t(v));
        }
        d.insert(d.end(), st.extra.begin(), st.extra.begin() + long(extra));
        dvbpsi_pmt_es_descriptor_add(es, 0xA0, uint8_t(d.size()), d.data());
    } else if (st.i_stream_type == 0x81) {
        dvbpsi_pmt_es_descriptor_add(es, 0x05, 4, (uint8_t*)"AC-3");
    } else if (codec == fourcc("drac")) {
        dvbpsi_pmt_es_descriptor_add(es, 0x05, 4, (uint8_t*)"drac");
    } else if (codec == fourcc("dts ")) {
        dvbpsi_pmt_es_descriptor_add(es, 0x05, 4, (uint8_t*)"DTS2");
    } else if (codec == fourcc("eac3")) {
        uint8_t zero = 0;
        dvbpsi_pmt_es_descriptor_add(es, 0x7A, 1, &zero);
    } else if (codec == fourcc("telx")) {
        // The extradata is used unchanged as the descriptor body, cut to the 255 bytes that a
        // descriptor length can express.
        if (!st.extra.empty())
            dvbpsi_pmt_es_descriptor_add(es, 0x56, uint8_t(std::min<size_t>(st.extra.size(), 255)),
                                         const_cast<uint8_t*>(st.extra.data()));
        return;
    }
    // The copy supplies the non-const pointer that libdvbpsi takes. 252 is 63 whole entries of 4
    // bytes, so the cut never splits a language.
    std::vector<uint8_t> lang(st.lang);
    dvbpsi_pmt_es_descriptor_add(es, 0x0A, uint8_t(std::min<size_t>(lang.size(), 252)), lang.data());
}

} // namespace

block_t* ts_psi_tables(ts_multiplexer* mux, int64_t dts)
{
    ts_mux_sys& sys = *mux->p_sys;
    block_t* chain = nullptr;
    block_t** tail = &chain;

    dvbpsi_pat_t pat;
    dvbpsi_pat_init(&pat, uint16_t(sys.i_tsid), uint8_t(sys.i_pat_version), true);
    for (int i = 0; i < sys.i_num_pmt; ++i)
        dvbpsi_pat_program_add(&pat, uint16_t(sys.i_pmt_program_number[i]), uint16_t(sys.pmt[i].i_pid));
    dvbpsi_psi_section_t* sections = dvbpsi_pat_sections_generate(sys.p_dvbpsi, &pat, 0);
    sections_to_ts(sys.pat, sections, dts, &tail);
    // The packets hold copies of the section bytes, so the sections can be freed at once.
    dvbpsi_DeletePSISections(sections);
    dvbpsi_pat_empty(&pat);

    dvbpsi_pmt_t* pmt = new (std::nothrow) dvbpsi_pmt_t[size_t(sys.i_num_pmt)];
    if (!pmt)
        return chain;
    // All programs name the same PCR PID, whichever program its stream belongs to.
    for (int i = 0; i < sys.i_num_pmt; ++i)
        dvbpsi_pmt_init(&pmt[i], uint16_t(sys.i_pmt_program_number[i]), uint8_t(sys.i_pmt_version), true,
                        uint16_t(sys.i_pcr_pid));
    if (sys.i_mpeg4_streams > 0) {
        std::vector<uint8_t> iod = iod_descriptor(mux);
        dvbpsi_pmt_descriptor_add(&pmt[0], 0x1D, uint8_t(std::min<size_t>(iod.size(), 255)), iod.data());
    }
    // Streams are first gathered into their programs; sections are generated only afterwards,
    // because one program's inputs may be scattered over the list.
    for (int i = 0; i < mux->i_inputs; ++i) {
        const ts_input& input = *mux->pp_inputs[i];
        if (!input.p_stream)
            continue; // not added, or removed
        const ts_stream& st = *input.p_stream;
        int program = program_of(sys, input.fmt.i_id);
        dvbpsi_pmt_es_t* es = dvbpsi_pmt_es_add(&pmt[program], uint8_t(st.i_stream_type), uint16_t(st.i_pid));
        if (es)
            add_stream_descriptors(es, input);
    }
    for (int i = 0; i < sys.i_num_pmt; ++i) {
        sections = dvbpsi_pmt_sections_generate(sys.p_dvbpsi, &pmt[i]);
        sections_to_ts(sys.pmt[i], sections, dts, &tail);
        dvbpsi_DeletePSISections(sections);
        // Frees the descriptor and stream lists inside the table; delete[] alone would leak them,
        // as the C structure has no destructor.
        dvbpsi_pmt_empty(&pmt[i]);
    }
    delete[] pmt;

    if (sys.b_sdt) {
        dvbpsi_sdt_t sdt;
        dvbpsi_sdt_init(&sdt, 0x42, uint16_t(sys.i_tsid), 1, true, uint16_t(sys.i_netid));
        for (int i = 0; i < sys.i_num_pmt; ++i) {
            // The arguments after the program number declare no EIT data, running status 4
            // (running) and no scrambling.
            dvbpsi_sdt_service_t* service =
                dvbpsi_sdt_service_add(&sdt, uint16_t(sys.i_pmt_program_number[i]), false, false, 4, false);
            // A service without a configured name stays listed in the SDT, just without a
            // descriptor.
            if (!service || !sys.sdt_named[i])
                continue;
            const std::string provider = sys.sdt_provider[i].substr(0, 255), name = sys.sdt_name[i].substr(0, 255);
            std::vector<uint8_t> d;
            d.push_back(0x01); // digital television service
            d.push_back(uint8_t(provider.size()));
            d.insert(d.end(), provider.begin(), provider.end());
            d.push_back(uint8_t(name.size()));
            d.insert(d.end(), name.begin(), name.end());
            // Type and two length bytes take 3, so provider and name may have 252 bytes together.
            // With 200 and 60 the total is 263 and the descriptor is left out.
            if (d.size() <= 255)
                dvbpsi_sdt_service_descriptor_add(service, 0x48, uint8_t(d.size()), d.data());
        }
        sections = dvbpsi_sdt_sections_generate(sys.p_dvbpsi, &sdt);
        sections_to_ts(sys.sdt, sections, dts, &tail);
        dvbpsi_DeletePSISections(sections);
        dvbpsi_sdt_empty(&sdt);
    }
    return chain;
}
