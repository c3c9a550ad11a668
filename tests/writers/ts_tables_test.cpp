// The MPEG-TS writer's tables, byte for byte (PAT, PMT per codec, SDT, TDT) and as
// libdvbpsi's decoders read them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/tot.h>
}

#include "outputs/ts_sections.h"
#include "outputs/ts_writer.h"
#include "writer_test_support.h"

namespace {

// Takes ints so that hex numbers and character literals can stand in one list. Each entry is cut
// to its low eight bits, so a value above 0xFF would lose its upper part silently.
std::vector<uint8_t> bytes_of(std::initializer_list<int> v)
{
    std::vector<uint8_t> b;
    for (int x : v)
        b.push_back(uint8_t(x));
    return b;
}

// Video H.264 on PID 100 (one key frame is enough for the tables), plus one more stream.
mux_result mux_h264_with(const writer_stream* extra, const std::map<std::string, std::string>& options,
                         const std::map<std::string, std::string>& metadata = {})
{
    // Static, so the one-frame copy is made on the first call and shared by later ones. It also
    // outlives the mux call, which gets a pointer to it.
    static encoded_stream one_frame;
    if (one_frame.frames.empty()) {
        one_frame = test_stream("h264");
        one_frame.frames.resize(1);
    }
    std::vector<mux_input> in = {{video_stream_of(one_frame, 100), &one_frame}};
    // The extra stream has no frames behind it (null): its PMT entry comes from the stream
    // description alone, so a codec can be tested without sample data for it.
    if (extra)
        in.push_back({*extra, nullptr});
    return mux("mpegts", in, options, metadata, 300000);
}

TEST(ts_tables, default_pat_and_sdt_are_the_well_known_bytes)
{
    // No options and no metadata, so the defaults show. In the PAT below, length 0x0D is 13: 5
    // header bytes after the length field, 4 for the program, 4 for the CRC. 0xC1 is version 0
    // with the current flag set, and F0 00 is PID 0x1000 under three reserved one bits.
    const mux_result r = mux_h264_with(nullptr, {});
    ASSERT_EQ(r.open_result, 0);
    const auto packets = parse_ts(r.bytes);
    ASSERT_FALSE(packets.empty());
    // PAT: program 1 on PMT PID 0x1000, tables version 0, tsid 1.
    EXPECT_EQ(hex(first_section(packets, 0)),
              hex(bytes_of({0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00,
                            0x2A, 0xB1, 0x04, 0xB2})));
    // SDT: onid 0xFF01, service "Service01" by "FFmpeg", digital TV.
    EXPECT_EQ(hex(first_section(packets, 0x11)),
              hex(bytes_of({0x42, 0xF0, 0x25, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xFF, 0x01, 0xFF, 0x00,
                            0x01, 0xFC, 0x80, 0x14, 0x48, 0x12, 0x01, 0x06, 'F',  'F',  'm',  'p',
                            'e',  'g',  0x09, 'S',  'e',  'r',  'v',  'i',  'c',  'e',  '0',  '1',
                            0x77, 0x7C, 0x43, 0xCA})));
    // The first packets: SDT, PAT, PMT, then the video.
    EXPECT_EQ(packets[0].pid, 0x11);
    EXPECT_EQ(packets[1].pid, 0);
    EXPECT_EQ(packets[2].pid, 0x1000);
    EXPECT_EQ(packets[0].cc, 0);
    // The rest of a section packet is 0xFF.
    EXPECT_EQ(packets[1].raw[4 + 1 + 16], 0xFF);
    // Offset 21 above is the first byte after the 4-byte header, the pointer field and the 16-byte
    // PAT. 187 is the last byte of the packet, so both ends of the stuffing are checked.
    EXPECT_EQ(packets[1].raw[187], 0xFF);
}

// Every case muxes the same video with one audio stream on PID 200, builds the expected PMT around
// that stream's entry, and checks the CRC separately.
TEST(ts_tables, pmt_per_codec)
{
    struct pmt_case {
        const char* name;
        AVCodecID codec;
        int sample_rate;
        // Value for mpegts_flags, null to leave the option unset. The cases give System B once as
        // the number 8 and once by name.
        const char* flags;
        const char* language;
        std::vector<uint8_t> es;  // the audio entry of the PMT
    };
    // Each entry reads: stream type, PID (E0 C8 is 200 under three reserved bits), descriptor
    // length, descriptors. MP2 at 24 kHz moves from type 0x03 to 0x04. AC-3 is 0x81 by default but
    // private type 0x06 plus a descriptor under System B. In the language case "xx" is not a
    // three-letter code and must leave no trace: two languages of 4 bytes give length 8.
    const std::vector<pmt_case> cases = {
        {"aac", AV_CODEC_ID_AAC, 48000, nullptr, nullptr, bytes_of({0x0F, 0xE0, 0xC8, 0xF0, 0x00})},
        {"mp3 48k", AV_CODEC_ID_MP3, 48000, nullptr, nullptr, bytes_of({0x03, 0xE0, 0xC8, 0xF0, 0x00})},
        {"mp2 48k", AV_CODEC_ID_MP2, 48000, nullptr, nullptr, bytes_of({0x03, 0xE0, 0xC8, 0xF0, 0x00})},
        {"mp2 24k", AV_CODEC_ID_MP2, 24000, nullptr, nullptr, bytes_of({0x04, 0xE0, 0xC8, 0xF0, 0x00})},
        {"ac3", AV_CODEC_ID_AC3, 48000, nullptr, nullptr, bytes_of({0x81, 0xE0, 0xC8, 0xF0, 0x00})},
        {"ac3 system b", AV_CODEC_ID_AC3, 48000, "8", nullptr,
         bytes_of({0x06, 0xE0, 0xC8, 0xF0, 0x03, 0x6A, 0x01, 0x00})},
        {"eac3 system b", AV_CODEC_ID_EAC3, 48000, "system_b", nullptr,
         bytes_of({0x06, 0xE0, 0xC8, 0xF0, 0x03, 0x7A, 0x01, 0x00})},
        {"opus stereo", AV_CODEC_ID_OPUS, 48000, nullptr, nullptr,
         bytes_of({0x06, 0xE0, 0xC8, 0xF0, 0x0A, 0x05, 0x04, 'O', 'p', 'u', 's', 0x7F, 0x02, 0x80, 0x02})},
        {"aac with languages", AV_CODEC_ID_AAC, 48000, nullptr, "eng,deu,xx",
         bytes_of({0x0F, 0xE0, 0xC8, 0xF0, 0x0A, 0x0A, 0x08, 'e', 'n', 'g', 0, 'd', 'e', 'u', 0})},
    };
    for (const pmt_case& c : cases) {
        SCOPED_TRACE(c.name);
        writer_stream audio;
        audio.type = AVMEDIA_TYPE_AUDIO;
        audio.codec_id = c.codec;
        audio.id = 200;
        audio.sample_rate = c.sample_rate;
        audio.channels = 2;
        audio.frame_size = 1152;
        if (c.language)
            audio.language = c.language;
        std::map<std::string, std::string> options;
        if (c.flags)
            options["mpegts_flags"] = c.flags;
        const mux_result r = mux_h264_with(&audio, options);
        ASSERT_EQ(r.open_result, 0);
        const std::vector<uint8_t> pmt = first_section(parse_ts(r.bytes), 0x1000);
        // The part common to all cases: program 1, PCR on PID 0x64 (100), no program descriptors,
        // then H.264 (0x1B) on PID 100. The third byte is a placeholder for the section length.
        std::vector<uint8_t> expected = bytes_of({0x02, 0xB0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE0,
                                                  0x64, 0xF0, 0x00, 0x1B, 0xE0, 0x64, 0xF0, 0x00});
        expected.insert(expected.end(), c.es.begin(), c.es.end());
        // The length leaves out the 3 bytes up to and including itself but counts the 4-byte CRC.
        // For plain AAC: 17 + 5 = 22 bytes, so 22 - 3 + 4 = 23. Only the low length byte is
        // written, which holds while the section stays this short.
        expected[2] = uint8_t(expected.size() - 3 + 4);
        // Fatal on mismatch, because the next line steps back 4 bytes from the end of the section.
        ASSERT_EQ(pmt.size(), expected.size() + 4);
        EXPECT_EQ(hex(std::vector<uint8_t>(pmt.begin(), pmt.end() - 4)), hex(expected));
        // The stored CRC is part of the input: a section followed by its own correct CRC leaves 0,
        // so no case needs a CRC value of its own.
        EXPECT_EQ(mpeg_crc32(pmt.data(), pmt.size()), 0u);  // CRC over the whole section
    }
}

// The identifiers are given in decimal and must show up in the bytes: 258 is 0x0102, 4660 is
// 0x1234, PID 480 is E1 E0 with its reserved bits. Tables version 5 turns 0xC1 into 0xCB, as the
// version sits one bit above the current flag.
TEST(ts_tables, hevc_video_and_settings_identifiers)
{
    const encoded_stream& hevc = test_stream("hevc");
    encoded_stream one = hevc;
    one.frames.resize(1);
    const mux_result r = mux("mpegts", {{video_stream_of(one, 33), &one}},
                             {{"mpegts_transport_stream_id", "258"},
                              {"mpegts_original_network_id", "4660"},
                              {"mpegts_service_id", "7"},
                              {"mpegts_pmt_start_pid", "480"},
                              {"tables_version", "5"}},
                             {{"service_name", "Live"}, {"service_provider", "Encoder"}}, 300000);
    ASSERT_EQ(r.open_result, 0);
    const auto packets = parse_ts(r.bytes);
    // hex() writes two digits per byte with a space between, so n bytes take 3n - 1 characters.
    // Taking 12 bytes leaves out the PAT's CRC.
    EXPECT_EQ(hex(first_section(packets, 0)).substr(0, 12 * 3 - 1),
              hex(bytes_of({0x00, 0xB0, 0x0D, 0x01, 0x02, 0xCB, 0x00, 0x00, 0x00, 0x07, 0xE1, 0xE0})));
    // Length 0x12 is 18: 9 header bytes, a 5-byte HEVC entry (0x24) and the CRC. So the 17 bytes
    // compared are everything before the CRC.
    EXPECT_EQ(hex(first_section(packets, 480)).substr(0, 17 * 3 - 1),
              hex(bytes_of({0x02, 0xB0, 0x12, 0x00, 0x07, 0xCB, 0x00, 0x00, 0xE0, 0x21, 0xF0, 0x00,
                            0x24, 0xE0, 0x21, 0xF0, 0x00})));
    const std::vector<uint8_t> sdt = first_section(packets, 0x11);
    EXPECT_EQ(hex(std::vector<uint8_t>(sdt.begin(), sdt.end() - 4)),
              hex(bytes_of({0x42, 0xF0, 0x21, 0x01, 0x02, 0xCB, 0x00, 0x00, 0x12, 0x34, 0xFF, 0x00,
                            0x07, 0xFC, 0x80, 0x10, 0x48, 0x0E, 0x01, 0x07, 'E',  'n',  'c',  'o',
                            'd',  'e',  'r',  0x04, 'L',  'i',  'v',  'e'})));
}

// Names longer than the service descriptor's one-byte length are cut, not overflowed.
TEST(ts_tables, long_service_names_are_cut_to_fit_the_descriptor)
{
    const std::string name(300, 'N');
    std::string provider = "\xC3\xA9";  // a two-byte UTF-8 character
    provider += std::string(300, 'P');
    const mux_result r = mux_h264_with(nullptr, {}, {{"service_name", name}, {"service_provider", provider}});
    ASSERT_EQ(r.open_result, 0);
    const std::vector<uint8_t> sdt = first_section(parse_ts(r.bytes), 0x11);
    // d[4] below is byte 20 of the section, so at least 21 bytes are needed.
    ASSERT_GT(sdt.size(), 20u);
    EXPECT_EQ(mpeg_crc32(sdt.data(), sdt.size()), 0u);
    // 11 bytes of SDT header and 5 bytes of service entry come before the descriptor.
    const uint8_t* d = sdt.data() + 16;  // service descriptor
    EXPECT_EQ(d[0], 0x48);
    // 255 is the largest one-byte length: service type, two string length bytes, and 252 bytes of
    // text.
    EXPECT_EQ(d[1], 255);
    EXPECT_EQ(d[3], 0);    // provider gets what the name leaves: nothing
    EXPECT_EQ(d[4], 252);  // service name cut to 252 bytes
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 5), 252), name.substr(0, 252));

    // 3 + 251 = 254, which leaves the provider a single byte.
    const std::string short_name = std::string(251, 'N');
    const mux_result r2 = mux_h264_with(nullptr, {}, {{"service_name", short_name}, {"service_provider", provider}});
    const std::vector<uint8_t> sdt2 = first_section(parse_ts(r2.bytes), 0x11);
    const uint8_t* d2 = sdt2.data() + 16;
    EXPECT_EQ(d2[3], 0);  // one byte left, but the first character takes two: cut before it
    EXPECT_EQ(d2[4], 251);
}

// ---- libdvbpsi reads the tables ----

struct dvbpsi_view {
    // -1 marks a value no callback has set, so a table that never arrives fails the comparison.
    int pat_program = -1, pat_pmt_pid = -1, tsid = -1;
    int pmt_pcr_pid = -1;
    std::vector<std::pair<int, int>> es;  // (type, pid)
    int sdt_onid = -1, sdt_service_id = -1, service_type = -1;
    std::string provider, name;
    uint64_t tdt_utc = 0;
    int tdt_count = 0;
};

// Runs when a PAT is complete; data is the view given at attach time. Only the first program is
// kept.
void on_pat(void* data, dvbpsi_pat_t* pat)
{
    auto* v = static_cast<dvbpsi_view*>(data);
    v->tsid = pat->i_ts_id;
    if (pat->p_first_program) {
        v->pat_program = pat->p_first_program->i_number;
        v->pat_pmt_pid = pat->p_first_program->i_pid;
    }
    // The callback owns the table it is handed and has to free it, here and in the callbacks
    // below.
    dvbpsi_pat_delete(pat);
}

void on_pmt(void* data, dvbpsi_pmt_t* pmt)
{
    auto* v = static_cast<dvbpsi_view*>(data);
    v->pmt_pcr_pid = pmt->i_pcr_pid;
    // A later PMT replaces the list instead of adding to it. PMT order is kept, since the test
    // compares by index.
    v->es.clear();
    for (dvbpsi_pmt_es_t* es = pmt->p_first_es; es; es = es->p_next)
        v->es.emplace_back(es->i_type, es->i_pid);
    dvbpsi_pmt_delete(pmt);
}

void on_sdt(void* data, dvbpsi_sdt_t* sdt)
{
    auto* v = static_cast<dvbpsi_view*>(data);
    v->sdt_onid = sdt->i_network_id;
    if (dvbpsi_sdt_service_t* s = sdt->p_first_service) {
        v->sdt_service_id = s->i_service_id;
        for (dvbpsi_descriptor_t* d = s->p_first_descriptor; d; d = d->p_next) {
            if (d->i_tag != 0x48)
                continue;
            if (dvbpsi_service_dr_t* sd = dvbpsi_DecodeServiceDr(d)) {
                v->service_type = sd->i_service_type;
                // The strings are copied by length before the table and its descriptors are
                // deleted below.
                v->provider.assign(reinterpret_cast<char*>(sd->i_service_provider_name),
                                   sd->i_service_provider_name_length);
                v->name.assign(reinterpret_cast<char*>(sd->i_service_name), sd->i_service_name_length);
            }
        }
    }
    dvbpsi_sdt_delete(sdt);
}

void on_tdt(void* data, dvbpsi_tot_t* tot)
{
    auto* v = static_cast<dvbpsi_view*>(data);
    v->tdt_utc = tot->i_utc_time;
    ++v->tdt_count;
    dvbpsi_tot_delete(tot);
}

// The demux calls this when it meets a new table, and the matching decoder is attached here.
// Tables with other ids get none and are ignored. The TDT goes through the library's TOT decoder.
void on_si_table(dvbpsi_t* h, uint8_t table_id, uint16_t extension, void* data)
{
    if (table_id == 0x42)
        dvbpsi_sdt_attach(h, table_id, extension, on_sdt, data);
    if (table_id == 0x70)
        dvbpsi_tot_attach(h, table_id, extension, on_tdt, data);
}

void dvbpsi_log(dvbpsi_t*, const dvbpsi_msg_level_t, const char* msg) { printf("libdvbpsi: %s\n", msg); }

// Feeds each packet to the decoder for its PID and returns what the callbacks collected. The PMT
// decoder is attached up front, not from the PAT, so the caller must pass the program number and
// PMT PID it configured.
dvbpsi_view decode_with_dvbpsi(const std::vector<uint8_t>& bytes, int program, int pmt_pid)
{
    dvbpsi_view v;
    dvbpsi_t* pat = dvbpsi_new(dvbpsi_log, DVBPSI_MSG_WARN);
    dvbpsi_t* pmt = dvbpsi_new(dvbpsi_log, DVBPSI_MSG_WARN);
    dvbpsi_t* sdt = dvbpsi_new(dvbpsi_log, DVBPSI_MSG_WARN);
    dvbpsi_t* tdt = dvbpsi_new(dvbpsi_log, DVBPSI_MSG_WARN);
    dvbpsi_pat_attach(pat, on_pat, &v);
    dvbpsi_pmt_attach(pmt, uint16_t(program), on_pmt, &v);
    dvbpsi_AttachDemux(sdt, on_si_table, &v);
    dvbpsi_AttachDemux(tdt, on_si_table, &v);
    // Assumes packets aligned from the first byte; an incomplete one at the end is skipped.
    for (size_t off = 0; off + 188 <= bytes.size(); off += 188) {
        uint8_t* p = const_cast<uint8_t*>(bytes.data() + off);
        // The PID is 13 bits: the mask drops the three flag bits. Bytes 0x50 0x01 give 0x10 << 8 |
        // 0x01 = 0x1001, or 4097.
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (pid == 0)
            dvbpsi_packet_push(pat, p);
        else if (pid == pmt_pid)
            dvbpsi_packet_push(pmt, p);
        else if (pid == 0x11)
            dvbpsi_packet_push(sdt, p);
        else if (pid == 0x14)
            dvbpsi_packet_push(tdt, p);
    }
    // Decoders are detached with the call that matches their attach, before the handles are
    // deleted.
    dvbpsi_pat_detach(pat);
    dvbpsi_pmt_detach(pmt);
    dvbpsi_DetachDemux(sdt);
    dvbpsi_DetachDemux(tdt);
    for (dvbpsi_t* h : {pat, pmt, sdt, tdt})
        dvbpsi_delete(h);
    return v;
}

TEST(ts_tables, libdvbpsi_decodes_pat_pmt_sdt_and_tdt)
{
    const encoded_stream& video = test_stream("h264");
    const encoded_stream& audio = test_stream("aac_adts");
    const mux_result r = mux("mpegts", {{video_stream_of(video, 100), &video}, {audio_stream_of(audio, 200), &audio}},
                             {{"mpegts_transport_stream_id", "77"},
                              {"mpegts_original_network_id", "99"},
                              {"mpegts_service_id", "3"},
                              {"mpegts_pmt_start_pid", "4097"},
                              {"time_zone", "0"}},
                             {{"service_name", "Cam \xE2\x82\xAC"}, {"service_provider", "Encoder"}}, 300000);
    ASSERT_EQ(r.open_result, 0);
    // Program and PID repeat the mpegts_service_id and mpegts_pmt_start_pid options above.
    const dvbpsi_view v = decode_with_dvbpsi(r.bytes, 3, 4097);
    EXPECT_EQ(v.tsid, 77);
    EXPECT_EQ(v.pat_program, 3);
    EXPECT_EQ(v.pat_pmt_pid, 4097);
    EXPECT_EQ(v.pmt_pcr_pid, 100);
    ASSERT_EQ(v.es.size(), 2u);
    EXPECT_EQ(v.es[0], std::make_pair(0x1B, 100));
    EXPECT_EQ(v.es[1], std::make_pair(0x0F, 200));
    EXPECT_EQ(v.sdt_onid, 99);
    EXPECT_EQ(v.sdt_service_id, 3);
    EXPECT_EQ(v.service_type, 1);
    EXPECT_EQ(v.provider, "Encoder");
    EXPECT_EQ(v.name, "Cam \xE2\x82\xAC");
    // No fixed clock is set in this test, so only the presence of a TDT and a nonzero time are
    // checked.
    EXPECT_GE(v.tdt_count, 1);
    EXPECT_NE(v.tdt_utc, 0u);
}

// ---- Time and date table ----

time_t g_fixed_time = 0;
// A plain function without state, as ts_writer_set_clock takes it. Tests set g_fixed_time before
// they mux.
time_t fixed_clock() { return g_fixed_time; }

class ts_tdt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pins local time to UTC; tzset makes the C library take up the changed variable.
        setenv("TZ", "UTC0", 1);
        tzset();
        ts_writer_set_clock(fixed_clock);
    }
    void TearDown() override { ts_writer_set_clock(nullptr); }

    // Takes calendar values (month 1 to 12) and converts them to struct tm's offsets. timegm reads
    // them as UTC whatever TZ says, where mktime would apply the local zone.
    static time_t utc(int y, int mo, int d, int h, int mi, int s)
    {
        struct tm t {};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        return timegm(&t);
    }
    static mux_result run(const char* time_zone)
    {
        const encoded_stream& video = test_stream("h264");
        return mux("mpegts", {{video_stream_of(video, 100), &video}}, {{"time_zone", time_zone}}, {}, 300000);
    }
};

TEST_F(ts_tdt, section_bytes_and_placement)
{
    // 29 February 2024 is Modified Julian Date 60369, or 0xEBD1. The time is BCD, so 12:34:56
    // reads directly as hex digits. Length 5 covers 2 date and 3 time bytes.
    g_fixed_time = utc(2024, 2, 29, 12, 34, 56);
    const mux_result r = run("0");
    ASSERT_EQ(r.open_result, 0);
    const auto packets = parse_ts(r.bytes);
    // SDT, PAT, PMT, then the TDT, then the first video packet.
    ASSERT_GT(packets.size(), 5u);
    EXPECT_EQ(packets[3].pid, 0x14);
    EXPECT_EQ(packets[4].pid, 100);
    const ts_packet& tdt = packets[3];
    EXPECT_TRUE(tdt.pusi);
    EXPECT_EQ(tdt.cc, 0);
    ASSERT_NE(tdt.payload, nullptr);
    EXPECT_EQ(tdt.payload[0], 0);  // pointer_field
    EXPECT_EQ(hex(std::vector<uint8_t>(tdt.payload + 1, tdt.payload + 9)),
              "70 70 05 EB D1 12 34 56");
    // One pointer byte and the 8-byte section end at offset 9.
    for (int i = 9; i < tdt.payload_size; ++i)
        ASSERT_EQ(tdt.payload[i], 0xFF) << "no CRC, only stuffing after the section";
}

// The table carries local time as the process time zone gives it, plus time_zone hours.
TEST_F(ts_tdt, local_time_of_the_process_time_zone)
{
    // Late enough that three hours more cross midnight, so the date has to move along with the
    // hour: EB D1 becomes EB D2.
    g_fixed_time = utc(2024, 2, 29, 22, 34, 56);
    // POSIX counts TZ offsets westward, so the minus sign means east.
    setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
    tzset();
    const mux_result r = run("0");
    const std::vector<uint8_t> tdt = first_section(parse_ts(r.bytes), 0x14);
    EXPECT_EQ(hex(tdt), "70 70 05 EB D2 01 34 56");  // 1 March, 01:34:56
    // The check above is an EXPECT, so a mismatch still gets here and the zone is put back.
    setenv("TZ", "UTC0", 1);
    tzset();
}

// struct tm counts years from 1900 and months from 0, so this is 13 October 1993, day 49273.
TEST_F(ts_tdt, mjd_of_the_standard_example)
{
    struct tm t {};
    t.tm_year = 93;
    t.tm_mon = 9;
    t.tm_mday = 13;
    EXPECT_EQ(ts_mjd(t), 0xC079);
}

TEST_F(ts_tdt, once_a_second_of_dts_and_only_for_zones_in_range)
{
    g_fixed_time = utc(2024, 2, 29, 12, 34, 56);
    struct zone_case {
        const char* zone;
        // With one table per second of dts, this gives one at 0 s and one at 1 s.
        int expected_count;  // 50 frames at 25/s: dts 0 .. 1.96 s
        const char* time;    // MJD and BCD time of the section
    };
    // Adding 12 hours to 12:34:56 lands on 00:34:56 the next day (D2), taking 12 away on 00:34:56
    // the same day (D1). Zones 13, 23 and 24 open normally but send no table.
    const zone_case cases[] = {
        {"0", 2, "EB D1 12 34 56"},  {"12", 2, "EB D2 00 34 56"}, {"-12", 2, "EB D1 00 34 56"},
        {"13", 0, nullptr},          {"23", 0, nullptr},          {"24", 0, nullptr},
    };
    for (const zone_case& c : cases) {
        SCOPED_TRACE(c.zone);
        const mux_result r = run(c.zone);
        ASSERT_EQ(r.open_result, 0);
        int count = 0, expected_cc = 0;
        for (const ts_packet& p : parse_ts(r.bytes)) {
            if (p.pid != 0x14)
                continue;
            EXPECT_EQ(p.cc, expected_cc);
            // The continuity counter has 4 bits and wraps from 15 to 0; the TDT's PID has its own
            // count.
            expected_cc = (expected_cc + 1) & 15;
            // Only the first table's time is compared. The date starts at offset 4, after the
            // pointer byte, table id and two length bytes.
            if (count++ == 0 && c.time) {
                EXPECT_EQ(hex(std::vector<uint8_t>(p.payload + 4, p.payload + 9)), c.time);
            }
        }
        EXPECT_EQ(count, c.expected_count);
    }
    // Just outside the accepted range on either side: opening must fail and nothing may be
    // written.
    for (const char* bad : {"25", "-13"}) {
        const mux_result r = run(bad);
        EXPECT_LT(r.open_result, 0) << bad;
        EXPECT_TRUE(r.bytes.empty());
    }
}

}  // namespace
