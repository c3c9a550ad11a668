// libFuzzer target: arbitrary bytes as an H.264 or H.265 access unit through the unit
// scanner, the SPS patch and the timing SEI insertion. The first byte picks the
// payload type, the channel and the unit kind. Built with clang++ -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "codec/h26x_timing.h"
#include "codec/h26x_units.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) return 0;
    const payload_type payload = (data[0] & 1) ? payload_h265 : payload_h264;
    const int channel = (data[0] >> 1) & 15;
    const frame_kind kind = frame_kind((data[0] >> 5) % 3);
    const uint8_t* unit = data + 1;
    const int length = int(size - 1);

    for (int type = 0; type < 64; ++type) {
        int position = 0, unit_length = 0;
        while (find_nal_unit(payload, unit, length, type, &position, &unit_length) >= 0) {
            if (position < 0 || unit_length < 0 || position + unit_length > length) __builtin_trap();
            position += unit_length > 0 ? unit_length : 1;
            if (position >= length) break;
        }
    }
    std::vector<uint8_t> copy(unit, unit + length);
    if (payload == payload_h264)
        patch_sps_pic_struct(copy.data(), length);
    if (int(copy.size()) != length) __builtin_trap();

    std::vector<uint8_t> out;
    insert_time_sei(channel, coded_frame{kind, payload, unit, length, 0}, out);
    return 0;
}
