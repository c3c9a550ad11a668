#include "media/fpga_status.h"

#include "core/byte_ring.h"
#include "core/settings.h"
#include "media/pipeline.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Longest number a report may carry; longer digit runs make the report void
// rather than overflow into a nonsense value.
constexpr size_t max_digits = 5;
// Largest sizes and rate an input can have; a report beyond them is garbage.
constexpr uint32_t max_width = 4096;
constexpr uint32_t max_height = 4096;
constexpr uint32_t max_fps = 240;

// The decimal number at the start of text (0 when it starts with no digit);
// false when the digits run past max_digits.
bool leading_number(const std::string& text, uint32_t& value)
{
    value = 0;
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        if (++n > max_digits)
            return false;
        value = value * 10 + uint32_t(text[n - 1] - '0');
    }
    return true;
}

} // namespace

void fpga_status_feed(uint8_t byte)
{
    // Kept for the whole process; the status link's reader is its only user, the
    // mutex keeps a second reader from mixing reports.
    static circular_buffer ring;
    static std::mutex ring_mutex;
    std::lock_guard<std::mutex> guard(ring_mutex);
    if (byte == '#')
        fpga_status_parse(ring);
    else
        (void)ring.write(&byte, 1); // a byte that does not fit is lost
}

void fpga_status_parse(circular_buffer& ring)
{
    std::string text(ring.size(), '\0');
    if (text.empty() || ring.read(&text[0], text.size()) != 0)
        return;
    if (text.size() < 4)
        return;
    const size_t first = text.find(',');
    if (first == std::string::npos || first == 0)
        return;
    const size_t second = text.find(',', first + 1);
    if (second == std::string::npos)
        return;
    const char digit = text[first - 1];
    const int group = digit >= '0' && digit <= '9' ? digit - '0' : 0;
    const std::string format = text.substr(first + 1, second - first - 1);
    const size_t star = format.find('*');
    if (star == std::string::npos)
        return;
    int kind = fpga_progressive;
    size_t letter = format.find('P', star + 1);
    if (letter == std::string::npos) {
        kind = fpga_interlaced;
        letter = format.find('I', star + 1);
    }
    if (letter == std::string::npos) {
        kind = fpga_doubled_height;
        letter = format.find('B', star + 1);
    }
    if (letter == std::string::npos)
        return;
    uint32_t width, height, fps;
    if (!leading_number(format, width) || !leading_number(format.substr(star + 1), height) ||
        !leading_number(format.substr(letter + 1), fps))
        return;
    fpga_status_apply(group, width, height, fps, kind);
}

void fpga_status_apply(int group, uint32_t width, uint32_t height, uint32_t fps, int kind)
{
    if (group < 0 || group > 3)
        return;
    group_config& cap = g_group_config[group];
    if (width == 0 || height == 0 || fps == 0) {
        cap.vi_signal = 0;
        return;
    }
    // No input has such a format: a corrupted report must not rebuild the group.
    if (width > max_width || height > max_height || fps > max_fps)
        return;
    if (kind == fpga_doubled_height) {
        height /= 2;
        if (height == 0)
            return;
    }
    cap.vi_signal = 1;
    const uint32_t interlaced = kind == fpga_interlaced ? 1 : 0;
    printf("%d,%u*%u%s%u\n", group, width, height, interlaced ? "I" : "P", fps);
    if (width == cap.vi_cap_width && height == cap.vi_cap_height && fps == cap.vi_cap_framerate &&
        interlaced == cap.vi_cap_interlaced)
        return;
    cap.ai_samplerate = 48000;
    cap.vi_cap_interlaced = interlaced;
    cap.vi_cap_width = width;
    cap.vi_cap_height = height;
    cap.vi_cap_framerate = fps;
    validate_config();
    request_group_reset(group, 1);
    printf("Request Reset Group %d\n", group);
}
