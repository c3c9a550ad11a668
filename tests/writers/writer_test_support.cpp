// Muxing and transport-stream parsing helpers of the container writer tests.
#include "writer_test_support.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

writer_stream video_stream_of(const encoded_stream& e, int id)
{
    writer_stream s;
    s.type = AVMEDIA_TYPE_VIDEO;
    s.codec_id = e.codec_id;
    s.id = id;
    s.width = e.width;
    s.height = e.height;
    s.bit_rate = 200000;
    s.avg_frame_rate = AVRational{e.fps, 1};
    s.extradata = e.extradata;
    return s;
}

writer_stream audio_stream_of(const encoded_stream& e, int id)
{
    writer_stream s;
    s.type = AVMEDIA_TYPE_AUDIO;
    s.codec_id = e.codec_id;
    s.id = id;
    s.sample_rate = e.sample_rate;
    s.channels = e.channels;
    s.frame_size = e.frame_size;
    s.bit_rate = 128000;
    s.extradata = e.extradata;
    return s;
}

// Merges the frames of all inputs into one list sorted by time, rescales each to its stream's time
// base and hands them to the writer one by one. If open fails, nothing is written and streams
// stays empty.
mux_result mux(const std::string& format, const std::vector<mux_input>& inputs,
               const std::map<std::string, std::string>& options,
               const std::map<std::string, std::string>& metadata, int64_t max_delay_us,
               int io_buffer, const mux_follow_on& follow_on)
{
    mux_result r;
    capture_io cap(io_buffer);
    auto w = make_container_writer(format);
    std::vector<writer_stream> streams;
    for (const auto& in : inputs)
        streams.push_back(in.stream);
    AVDictionary* opts = nullptr;
    AVDictionary* meta = nullptr;
    for (const auto& o : options)
        av_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
    for (const auto& m : metadata)
        av_dict_set(&meta, m.first.c_str(), m.second.c_str(), 0);
    writer_setup setup;
    setup.io = cap.io;
    setup.max_delay_us = max_delay_us;
    setup.max_interleave_delta_us = 500000;
    setup.metadata = meta;
    setup.ts_carry = follow_on.carry;
    setup.segmented = follow_on.segmented;
    r.open_result = w->open(setup, streams, &opts);
    av_dict_free(&opts);
    if (r.open_result == 0) {
        // Read back after open, because the ticks below are computed in the time bases of these
        // streams.
        r.streams = w->streams();
        struct item {
            int64_t us;
            size_t stream;
            const encoded_frame* f;
        };
        std::vector<item> items;
        for (size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i].frames)
                for (const auto& f : inputs[i].frames->frames)
                    items.push_back({f.pts_us, i, &f});
        // Stable, so that frames with equal times keep the order of the inputs.
        std::stable_sort(items.begin(), items.end(),
                         [](const item& a, const item& b) { return a.us < b.us; });
        const int64_t first = items.empty() ? 0 : items.front().us;
        std::vector<int64_t> last(inputs.size(), -1);
        for (const item& it : items) {
            const AVRational tb = r.streams[it.stream].time_base;
            // The earliest frame lands on start_us: with first 1000000 and start_us 0, a frame at
            // 1040000 becomes 40000 us, or 3600 ticks of 1/90000.
            int64_t ts = av_rescale_q(it.us - first + follow_on.start_us, AVRational{1, 1000000}, tb);
            // A coarse time base can round two frames to one tick; the later then moves on by one,
            // so 7, 7 becomes 7, 8. Starting from -1 keeps a first tick of 0 and lifts a negative
            // one to 0.
            if (ts <= last[it.stream])
                ts = last[it.stream] + 1;
            last[it.stream] = ts;
            writer_packet p;
            p.stream_index = int(it.stream);
            // The packet points into the frame's own buffer, so the encoded streams must outlive
            // the writes.
            p.data = it.f->data.data();
            p.size = int(it.f->data.size());
            p.pts = p.dts = ts;
            p.key = inputs[it.stream].stream.type == AVMEDIA_TYPE_AUDIO || it.f->key;
            if (w->write_interleaved(p) < 0)
                ++r.write_errors;
        }
        w->close();
    }
    // setup.metadata is this same dictionary, so it is freed only after the writer is closed.
    av_dict_free(&meta);
    // Pushes out what the I/O context still buffers, so that bytes and chunks include the end of
    // the output.
    avio_flush(cap.io);
    r.bytes = cap.bytes;
    r.chunks = cap.chunks;
    return r;
}

// Walks in 188-byte strides from the first byte, so the data must begin on a packet boundary; a
// shorter tail is dropped. raw and payload point into bytes, which must outlive the result.
std::vector<ts_packet> parse_ts(const std::vector<uint8_t>& bytes)
{
    std::vector<ts_packet> out;
    for (size_t off = 0; off + 188 <= bytes.size(); off += 188) {
        const uint8_t* p = bytes.data() + off;
        ts_packet t{};
        t.raw = p;
        t.pid = (p[1] & 0x1F) << 8 | p[2];
        t.pusi = p[1] & 0x40;
        t.cc = p[3] & 0xF;
        t.has_af = p[3] & 0x20;
        t.has_payload = p[3] & 0x10;
        int pos = 4;
        if (t.has_af) {
            // With length 0 no flags byte follows, and p[5] already belongs to the payload.
            int len = p[4];
            if (len > 0) {
                t.random_access = p[5] & 0x40;
                t.discontinuity = p[5] & 0x80;
                if (p[5] & 0x10) {
                    // A 33-bit base in 90 kHz units, then a 9-bit extension in 27 MHz units. The
                    // cast is needed because the top byte shifted by 25 can exceed an int. Bytes
                    // 00 00 00 00 80 00 give base 1, ext 0 and pcr 300.
                    int64_t base = int64_t(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
                    int ext = (p[10] & 1) << 8 | p[11];
                    t.pcr = base * 300 + ext;
                }
            }
            pos = 5 + len;
        }
        if (t.has_payload && pos < 188) {
            t.payload = p + pos;
            t.payload_size = 188 - pos;
        }
        out.push_back(t);
    }
    return out;
}

std::vector<uint8_t> first_section(const std::vector<ts_packet>& packets, int pid)
{
    std::vector<uint8_t> bytes;
    for (const ts_packet& t : packets) {
        if (t.pid != pid || !t.payload)
            continue;
        if (bytes.empty()) {
            if (!t.pusi)
                continue;
            const uint8_t* s = t.payload + 1 + t.payload[0];
            bytes.assign(s, t.payload + t.payload_size);
        } else {
            bytes.insert(bytes.end(), t.payload, t.payload + t.payload_size);
        }
        // The 12-bit length counts what follows the first three bytes: B0 0D gives 3 + 13 = 16.
        // Stuffing after that is cut off.
        const size_t len = 3 + size_t((bytes[1] & 0x0F) << 8 | bytes[2]);
        if (bytes.size() >= len) {
            bytes.resize(len);
            return bytes;
        }
    }
    return {};
}

// Takes the most significant bit first and applies no final inversion, so running it over a
// section together with its stored CRC gives 0.
uint32_t mpeg_crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        s += b;
    }
    return s;
}

// Encodes on the first request for a name and keeps the result until the program ends, so the
// reference stays valid. An unlisted name gets a default-constructed stream, which is cached too.
const encoded_stream& test_stream(const std::string& name)
{
    static std::map<std::string, std::unique_ptr<encoded_stream>> cache;
    auto it = cache.find(name);
    if (it != cache.end())
        return *it->second;
    encoded_stream e;
    if (name == "h264")
        e = encode_video("libx264", 50);
    else if (name == "hevc")
        e = encode_video("libx265", 50);
    else if (name == "aac" || name == "aac_adts")
        e = encode_audio("aac", 2.0);
    else if (name == "mp3")
        e = encode_audio("libmp3lame", 2.0);
    else if (name == "mp2")
        e = encode_audio("mp2", 2.0);
    else if (name == "ac3")
        e = encode_audio("ac3", 2.0);
    else if (name == "opus")
        e = encode_audio("libopus", 2.0);
    if (name == "aac_adts")
        add_adts_headers(e);
    return *(cache[name] = std::make_unique<encoded_stream>(std::move(e)));
}

// Payloads ahead of the first packet with pusi set are dropped, since their PES packet began
// earlier.
std::vector<std::vector<uint8_t>> pes_of(const std::vector<ts_packet>& packets, int pid)
{
    std::vector<std::vector<uint8_t>> out;
    for (const ts_packet& p : packets) {
        if (p.pid != pid || !p.payload)
            continue;
        if (p.pusi)
            out.emplace_back();
        if (!out.empty())
            out.back().insert(out.back().end(), p.payload, p.payload + p.payload_size);
    }
    return out;
}
