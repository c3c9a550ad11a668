// Frame preparation of the MPEG-TS writer: AUD and parameter sets, ADTS, Opus control header.
#include "outputs/ts_payload.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavutil/error.h>
}

#include "outputs/avc_config.h"

namespace {

// The position in this table is the sampling frequency index written to the ADTS header, so the
// order must not change.
const int aac_rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                           22050, 16000, 12000, 11025, 8000,  7350};

// Reads n bits of an AudioSpecificConfig.
struct bit_reader {
    const std::vector<uint8_t>& d;
    size_t pos = 0;
    bool overrun = false;
    unsigned bits(int n)
    {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos) {
            // Running out of data yields 0 and sets a flag that stays set, so the parser can read
            // on and check overrun once at the end.
            if (pos / 8 >= d.size())
                return overrun = true, 0;
            v = v << 1 | ((d[pos / 8] >> (7 - pos % 8)) & 1);
        }
        return v;
    }
    int object_type()
    {
        int t = int(bits(5));
        // 31 is an escape: the real type is 32 plus the next 6 bits.
        return t == 31 ? 32 + int(bits(6)) : t;
    }
    int rate_index()
    {
        int i = int(bits(4));
        // 15 is an escape followed by the rate in Hz as 24 bits. ADTS can only carry an index, so
        // a rate missing from the table gives -1.
        if (i != 15)
            return i;
        int rate = int(bits(24));
        for (int k = 0; k < 13; ++k)
            if (aac_rates[k] == rate)
                return k;
        return -1;
    }
};

// Samples (at 48 kHz) of an Opus packet from its TOC byte.
int opus_samples(const uint8_t* d, size_t size)
{
    static const int silk[4] = {480, 960, 1920, 2880};
    static const int hybrid[2] = {480, 960};
    static const int celt[4] = {120, 240, 480, 960};
    // The top five bits of the TOC byte select mode and frame duration, the low two the frame
    // count. 0xFC is config 31 with one frame: 960 samples. 0x0B is config 1 with the count in the
    // second byte; 7 frames would be 6720 samples, over the limit of 5760, and give 0.
    const int config = d[0] >> 3;
    const int per_frame = config < 12 ? silk[config & 3] : config < 16 ? hybrid[config & 1] : celt[config & 3];
    int frames;
    switch (d[0] & 3) {
    case 0:
        frames = 1;
        break;
    case 3:
        frames = size >= 2 ? d[1] & 0x3F : 0;
        break;
    default:
        frames = 2;
    }
    int samples = per_frame * frames;
    if (samples > 5760) {
        printf("Opus packet duration > 120 ms, invalid");
        return 0;
    }
    return samples;
}

// Big-endian read; the cast keeps the shift by 24 out of signed arithmetic.
uint32_t rb32(const uint8_t* d) { return uint32_t(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3]; }

}  // namespace

bool parse_adts_config(const std::vector<uint8_t>& asc, adts_config& out, int& object_type)
{
    // The bytes 0x12 0x10 read as object type 2, rate index 4 (44100 Hz) and 2 channels, giving
    // profile 1.
    bit_reader r{asc};
    int aot = r.object_type();
    const int rate = r.rate_index();
    const int channels = int(r.bits(4));
    if (aot == 5 || aot == 29) {  // explicit SBR/PS: ADTS carries the core
        // The extension's rate is read only to move past it; the rate kept is the core's, read
        // earlier.
        r.rate_index();
        aot = r.object_type();
    }
    // Set before the checks so that the caller can name the type that was refused.
    object_type = aot;
    // ADTS has two bits for the profile and three for the channels, hence the ranges.
    if (r.overrun || aot < 1 || aot > 4 || rate < 0 || channels > 7)
        return false;
    out.profile = aot - 1;
    out.rate_index = rate;
    out.channels = channels;
    return true;
}

int prepare_ts_video(bool hevc, bool first_frame, bool key, const std::vector<uint8_t>& x,
                     const uint8_t* data, size_t size, std::vector<uint8_t>& prefix)
{
    prefix.clear();
    if (size < 5 || !starts_with_start_code(data, size)) {
        if (first_frame) {
            if (hevc)
                printf("HEVC bitstream malformed, no startcode found\n");
            else
                printf("H.264 bitstream malformed, no startcode found, use the video bitstream "
                       "filter 'h264_mp4toannexb' to fix it ('-bsf:v h264_mp4toannexb' option "
                       "with ffmpeg)\n");
            return AVERROR_INVALIDDATA;
        }
        // Later frames without a start code are only reported, and processing goes on.
        if (size >= 4)
            printf("%s bitstream error, startcode missing, size %d data %08X\n", hevc ? "HEVC" : "H.264",
                   int(size), rb32(data));
        else
            printf("%s bitstream error, startcode missing, size %d\n", hevc ? "HEVC" : "H.264", int(size));
    }
    // Parameter sets of the extradata go in front of a key frame that lacks them.
    size_t extradd = key ? x.size() : 0;
    // Only extradata starting with 00 00 00 or 00 00 01 is in start code form and can be copied
    // into the stream; an avcC record, which starts with 1, is not.
    if (x.size() < 3 || (uint32_t(x[0]) << 16 | x[1] << 8 | x[2]) > 1)
        extradd = 0;
    int stop = -1;
    annexb_walker units(data, size);
    // Walks to the first delimiter or slice. An SPS (7) or VPS (32) met on the way shows that the
    // frame brings its own parameter sets.
    while (const uint8_t* header = units.next()) {
        stop = hevc ? hevc_nal_type({header, 1}) : h264_nal_type({header, 1});
        if (hevc) {
            if (stop == 32)
                extradd = 0;
            if (stop == 35 || stop < 32)
                break;
        } else {
            if (stop == 7)
                extradd = 0;
            if (stop == 9 || stop == 5 || stop == 1)
                break;
        }
    }
    // The caller's key flag is not enough: the unit reached must be an IDR slice in H.264 or have
    // an HEVC type from 16 to 23.
    const bool random_access = hevc ? (stop >= 16 && stop <= 23) : stop == 5;
    if (!random_access)
        extradd = 0;
    if (stop == (hevc ? 35 : 9))
        return 0;  // an access unit delimiter is already there
    static const uint8_t aud_h264[] = {0, 0, 0, 1, 0x09, 0xF0};
    static const uint8_t aud_hevc[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    if (hevc)
        prefix.assign(aud_hevc, aud_hevc + sizeof aud_hevc);
    else
        prefix.assign(aud_h264, aud_h264 + sizeof aud_h264);
    // The delimiter must be the first unit of the access unit, so the parameter sets follow it. 40
    // bytes of extradata make an H.264 prefix of 46.
    prefix.insert(prefix.end(), x.begin(), x.begin() + long(extradd));
    return 0;
}

int prepare_ts_aac(const adts_config* adts, const uint8_t*& data, size_t& size,
                   std::vector<uint8_t>& rebuilt)
{
    if (size < 2) {
        printf("AAC packet too short\n");
        return AVERROR_INVALIDDATA;
    }
    if (data[0] == 0xFF && (data[1] & 0xF0) == 0xF0)
        return 0;  // already ADTS
    if (!adts) {
        printf("AAC bitstream not in ADTS format and extradata missing\n");
        return 0;
    }
    const size_t len = size + 7;
    // The length field has 13 bits and counts the 7 header bytes, so a raw frame may have at most
    // 8184.
    if (len > 0x1FFF) {
        printf("ADTS frame size too large: %u (max 8191)\n", unsigned(len));
        return AVERROR_INVALIDDATA;
    }
    // For profile 1, rate index 4, 2 channels and 371 bytes, len is 378 and the header is FF F1 50
    // 80 2F 5F FC.
    const uint8_t h[7] = {0xFF, 0xF1,
                          uint8_t(adts->profile << 6 | adts->rate_index << 2 | adts->channels >> 2),
                          uint8_t((adts->channels & 3) << 6 | len >> 11), uint8_t(len >> 3),
                          uint8_t((len & 7) << 5 | 0x1F), 0xFC};
    rebuilt.assign(h, h + 7);
    rebuilt.insert(rebuilt.end(), data, data + size);
    data = rebuilt.data();
    size = rebuilt.size();
    return 0;
}

int prepare_ts_opus(int& pending_trim_start, const uint8_t*& data, size_t& size, int& samples,
                    std::vector<uint8_t>& rebuilt)
{
    if (size < 2) {
        printf("Opus packet too short\n");
        return AVERROR_INVALIDDATA;
    }
    samples = opus_samples(data, size);
    if ((uint32_t(data[0]) << 8 | data[1]) >> 5 == 0x7FF) {
        printf("Got MPEG-TS formatted Opus data, unhandled");
        return 0;
    }
    // A trim longer than the packet is spread: with 1000 pending and 960 samples, this packet
    // carries 960 and the next one 40.
    const int trim_start = std::min(pending_trim_start, samples);
    // The header is appended, not assigned, so rebuilt must arrive empty.
    rebuilt.push_back(0x7F);
    rebuilt.push_back(uint8_t(0xE0 | (pending_trim_start ? 0x10 : 0)));
    // The size is a run of 255s closed by a smaller byte: 600 gives 255, 255, 90, and 510 gives
    // 255, 255, 0.
    for (size_t n = size / 255; n > 0; --n)
        rebuilt.push_back(0xFF);
    rebuilt.push_back(uint8_t(size % 255));
    if (pending_trim_start) {
        rebuilt.push_back(uint8_t(trim_start >> 8));
        rebuilt.push_back(uint8_t(trim_start));
        pending_trim_start -= trim_start;
    }
    rebuilt.insert(rebuilt.end(), data, data + size);
    data = rebuilt.data();
    size = rebuilt.size();
    return 0;
}
