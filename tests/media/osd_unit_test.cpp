// Overlays on the running unit: set through /set_osd, drawn into stream 0 of input 0,
// read back by ffmpeg from the unit's HTTP-TS stream and compared pixel by pixel
// (Y, U and V) with the overlay rendered here from the same font and settings: a
// text, a logo at half alpha, the date and time (a new second shows a new
// picture) and scrolling text (it moves).
#include "media/osd.h"
#include "media/osd_text.h"
#include "osd_test_support.h"
#include "platform/mpp/mpp_picture.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using unit_support::run_command;

constexpr int frame_w = 320, frame_h = 180;
constexpr size_t luma_size = size_t(frame_w) * frame_h;
constexpr size_t frame_size = luma_size * 3 / 2;

// Input 0 at 320x180, the other inputs small and slow; stream 0 of input 0 is H.264
// at a generous rate, so that the pictures survive coding nearly unchanged.
const char* unit_settings =
    "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_vi_cap_framerate:30\n"
    "g0_s0_venc_bitrate:6000\ng0_s0_venc_gop:15\n"
    "g1_vi_cap_width:160\ng1_vi_cap_height:90\n"
    "g2_vi_cap_width:160\ng2_vi_cap_height:90\n"
    "g3_vi_cap_width:160\ng3_vi_cap_height:90\n";
// Inputs 1-3 are slow (the unit stores their rate as 30, as for every input below 36).
const char* unit_inputs = "320x180@30,160x90@5,160x90@5,160x90@5";

struct frame {
    std::vector<uint8_t> bytes; // yuv420p
    int y(int x, int yy) const { return bytes[size_t(yy) * frame_w + x]; }
    int u(int cx, int cy) const { return bytes[luma_size + size_t(cy) * (frame_w / 2) + cx]; }
    int v(int cx, int cy) const { return bytes[luma_size + luma_size / 4 + size_t(cy) * (frame_w / 2) + cx]; }
};

// count pictures of the live stream, decoded.
std::vector<frame> grab(int count)
{
    const std::string path = "/tmp/osd_unit_frames.yuv";
    auto r = run_command({"timeout", "60", "ffmpeg", "-v", "error", "-y", "-i", "http://127.0.0.1/0.ts", "-an",
                          "-frames:v", std::to_string(count), "-f", "rawvideo", "-pix_fmt", "yuv420p", path});
    std::vector<frame> frames;
    const std::string data = unit_support::read_file(path);
    for (size_t at = 0; at + frame_size <= data.size(); at += frame_size)
        frames.push_back({std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + frame_size))});
    return frames;
}

bool set_osd(int slot, const std::string& fields)
{
    auto r = run_command({"curl", "-s", "-m", "10", "-u", "admin:tulip", "--data",
                          "input=0&enc_chn=0&osd_chn=" + std::to_string(slot) + "&" + fields,
                          "http://127.0.0.1/set_osd"});
    return r.output == "succeed";
}

// An overlay as the manager builds it: even size, premultiplied by alpha.
struct overlay {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

overlay as_item(const osd_bitmap& b, int alpha)
{
    overlay o;
    o.width = (b.width + 1) / 2 * 2;
    o.height = (b.height + 1) / 2 * 2;
    o.pixels.assign(size_t(o.width) * o.height, 0);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            uint32_t p;
            memcpy(&p, b.pixels->data + (size_t(y) * b.width + x) * 4, 4);
            uint32_t q = 0;
            if (p >> 24)
                for (int k = 0; k < 4; ++k)
                    q |= (((p >> (8 * k)) & 0xFF) * uint32_t(alpha) / 255) << (8 * k);
            o.pixels[size_t(y) * o.width + x] = q;
        }
    return o;
}

overlay rendered_text(const std::string& text, int size, uint32_t color, uint32_t bcolor, const char* charset)
{
    osd_bitmap b;
    EXPECT_EQ(render_text(size, text, b, color, bcolor, 0, charset), 0);
    return as_item(b, 255);
}

// Expected Y, U, V of a premultiplied pixel over what lay beneath.
double over(int under, uint32_t p, int which)
{
    uint8_t c[3];
    const int a = int(p >> 24);
    if (a == 0)
        return under;
    // The colour before premultiplying, converted, then mixed by the pixel's alpha.
    uint32_t rgb = 0;
    for (int k = 0; k < 3; ++k)
        rgb |= uint32_t(std::min(255, int((p >> (8 * k)) & 0xFF) * 255 / a)) << (8 * k);
    rgb_to_yuv(rgb, c[0], c[1], c[2]);
    return under * (255.0 - a) / 255.0 + c[which] * a / 255.0;
}

// Mean absolute difference between a frame and the overlay drawn at (x0, y0) over
// the picture beneath (base); window gives the overlay pixel at each region pixel.
template <typename Pixel>
double difference(const frame& f, const frame& base, int x0, int y0, int w, int h, Pixel pixel)
{
    double sum = 0;
    int n = 0;
    for (int y = 0; y < h && y0 + y < frame_h; ++y)
        for (int x = 0; x < w && x0 + x < frame_w; ++x, ++n)
            sum += std::abs(f.y(x0 + x, y0 + y) - over(base.y(x0 + x, y0 + y), pixel(x, y), 0));
    // Chroma: each sample against the mean of its 2 x 2 pixels.
    for (int cy = y0 / 2; cy < (y0 + h) / 2 && cy < frame_h / 2; ++cy)
        for (int cx = x0 / 2; cx < (x0 + w) / 2 && cx < frame_w / 2; ++cx, n += 2) {
            double eu = 0, ev = 0;
            for (int k = 0; k < 4; ++k) {
                const int px = 2 * cx + k % 2 - x0, py = 2 * cy + k / 2 - y0;
                eu += over(base.u(cx, cy), pixel(px, py), 1) / 4;
                ev += over(base.v(cx, cy), pixel(px, py), 2) / 4;
            }
            sum += std::abs(f.u(cx, cy) - eu) + std::abs(f.v(cx, cy) - ev);
        }
    return n ? sum / n : 1e9;
}

double item_difference(const frame& f, const frame& base, int x0, int y0, const overlay& o)
{
    return difference(f, base, x0, y0, o.width, o.height, [&](int x, int y) { return o.at(x, y); });
}

// The best-matching scroll position of a frame: the window row i is the run of the
// item's pixels from i * W + position; the region's last row is left out. Positions
// are compared on luma (fast), the best one on every plane.
std::pair<int, double> scroll_match(const frame& f, const frame& base, int y0, const overlay& o)
{
    std::vector<double> luma(o.pixels.size());
    for (size_t i = 0; i < o.pixels.size(); ++i)
        luma[i] = over(0, o.pixels[i], 0); // opaque line: the picture beneath does not show
    int best_pos = -1;
    double best = 1e18;
    for (int pos = 0; pos <= o.width; ++pos) {
        double sum = 0;
        for (int y = 0; y < o.height - 1 && sum < best; ++y)
            for (int x = 0; x < frame_w; ++x)
                sum += std::abs(f.y(x, y0 + y) - luma[size_t(y) * o.width + size_t(pos) + size_t(x)]);
        if (sum < best) {
            best = sum;
            best_pos = pos;
        }
    }
    const double d = difference(f, base, 0, y0, frame_w, o.height - 1, [&](int x, int y) {
        return o.pixels[size_t(y) * o.width + size_t(best_pos) + size_t(x)];
    });
    return {best_pos, d};
}

// The date and time of a frame among the seconds around now, and how well it matched.
std::pair<time_t, double> time_match(const frame& f, const frame& base, int x0, int y0, int size)
{
    std::pair<time_t, double> best{0, 1e9};
    const time_t now = time(nullptr);
    for (time_t t = now - 8; t <= now + 1; ++t) {
        struct tm tm;
        localtime_r(&t, &tm);
        char text[96];
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        const double d = item_difference(f, base, x0, y0, rendered_text(text, size, 0xFFFFFF, 0x000000, "gbk"));
        if (d < best.second)
            best = {t, d};
    }
    return best;
}

TEST(osd_unit, overlays_set_through_the_api_are_drawn_into_the_stream)
{
    ASSERT_EQ(chdir(unit_support::binary_dir().c_str()), 0); // font.ttf
    setenv("ENCODERD_SIM_INPUTS", unit_inputs, 1);
    unit_support::unit_process unit(unit_settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();

    // The picture beneath: the synthetic input's colour bars are still where the
    // overlays go (the moving bar and the counter lie elsewhere). It is taken once the
    // input is live (the counter differs between two grabs): until then the
    // unit may show its still no-signal picture, which the half-alpha logo would blend with.
    frame base;
    std::vector<uint8_t> previous;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);;) {
        std::vector<frame> one = grab(1);
        if (one.size() == 1 && !previous.empty() && one[0].bytes != previous) {
            base = one[0];
            break;
        }
        if (one.size() == 1)
            previous = one[0].bytes;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the input never moved\n" << unit.output();
    }

    // A logo of four colours, 64 x 32, in the install folder, shown at half alpha.
    const uint32_t quadrant[4] = {0xFFE02020, 0xFF20C020, 0xFF2020E0, 0xFFFFFFFF};
    auto logo_pixel = [&](int x, int y) { return quadrant[(x >= 32) + 2 * (y >= 16)]; };
    ASSERT_TRUE(write_bytes("/nodu/osd_logo.bmp", make_bmp(64, 32, 24, logo_pixel)));

    ASSERT_TRUE(set_osd(0, "enable=1&type=0&x=16&y=100&alpha=255&font_size=24&color=16776960&bcolor=255&txt=OSD%2042"));
    ASSERT_TRUE(set_osd(1, "enable=1&type=1&x=200&y=10&alpha=128&bmp=osd_logo.bmp"));
    ASSERT_TRUE(set_osd(2, "enable=1&type=11&x=16&y=140&alpha=255&font_size=16&color=16777215&bcolor=0"));
    ASSERT_TRUE(set_osd(3, "enable=1&type=10&x=8&y=64&alpha=255&font_size=16&color=0&bcolor=16777215&txt=Scrolling%20news"));

    const overlay text = rendered_text("OSD 42", 24, 0xFFFF00, 0x0000FF, "utf-8");
    osd_bitmap logo_bitmap;
    logo_bitmap.width = 64;
    logo_bitmap.height = 32;
    ASSERT_TRUE(logo_bitmap.pixels->reserve(64 * 32 * 4));
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            const uint32_t p = logo_pixel(x, y);
            memcpy(logo_bitmap.pixels->data + (size_t(y) * 64 + x) * 4, &p, 4);
        }
    const overlay logo = as_item(logo_bitmap, 128);
    const overlay scroll = rendered_text("Scrolling news" + std::string(osd_scroll_gap, ' '), 16, 0x000000, 0xFFFFFF,
                                         "utf-8");
    ASSERT_GT(scroll.width, frame_w);

    // The overlays appear at the next parameter-set unit of channel 0.
    double text_diff = 1e9;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline && text_diff >= 8;) {
        std::vector<frame> frames = grab(5);
        if (!frames.empty())
            text_diff = item_difference(frames.back(), base, 16, 100, text);
    }
    EXPECT_LT(text_diff, 8) << "the text at its place, size and colours";
    EXPECT_GT(item_difference(base, base, 16, 100, text), 30) << "the comparison tells the text from the bars";

    // The clock is drawn in the unit's local time (its time_zone setting, which it
    // wrote to /etc/TZ).
    std::string zone = unit_support::read_file("/etc/TZ");
    zone.erase(zone.find_last_not_of("\n") + 1);
    ASSERT_FALSE(zone.empty());
    setenv("TZ", zone.c_str(), 1);
    tzset();

    // Two stretches of pictures, at least two seconds apart. A stream joins at its
    // latest key picture: on a busy machine the capture runs slower than its rate, a
    // key-picture interval then spans more than the pause, and a second reader starts
    // at the same key picture with the same pictures; it reads again until it sees
    // a later one (the clock moved) or half a minute has passed.
    std::vector<frame> early = grab(15);
    ASSERT_FALSE(early.empty());
    const auto clock_early = time_match(early.back(), base, 16, 140, 16);
    std::vector<frame> late;
    std::pair<time_t, double> clock_late{0, 1e9};
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        late = grab(15);
        ASSERT_FALSE(late.empty());
        clock_late = time_match(late.back(), base, 16, 140, 16);
        if (clock_late.first != clock_early.first || std::chrono::steady_clock::now() > deadline)
            break;
    }
    const frame* samples[4] = {&early.front(), &early.back(), &late.front(), &late.back()};

    EXPECT_LT(item_difference(*samples[3], base, 16, 100, text), 8);
    // The logo, blended at half alpha over the bars.
    EXPECT_LT(item_difference(*samples[3], base, 200, 10, logo), 8);
    EXPECT_GT(item_difference(*samples[3], base, 200, 10, as_item(logo_bitmap, 255)), 8) << "not opaque";

    // The clock: each picture shows a second close to now, and the later stretch a later
    // second.
    EXPECT_LT(clock_early.second, 8);
    EXPECT_LT(clock_late.second, 8);
    EXPECT_NE(clock_late.first, clock_early.first) << "the clock changes";

    // The scrolling text: every picture matches a window of the line, at a multiple
    // of the 8-pixel step, and the window moves.
    std::set<int> positions;
    for (const frame* f : samples) {
        const auto match = scroll_match(*f, base, 64, scroll);
        EXPECT_LT(match.second, 8);
        EXPECT_EQ(match.first % 8, 0) << match.first;
        positions.insert(match.first);
    }
    EXPECT_GT(positions.size(), 1u) << "the text moves";

    // Switched off, the text is gone at the next parameter-set unit.
    ASSERT_TRUE(set_osd(0, "enable=0"));
    double gone = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline && gone < 30;) {
        auto later = grab(20);
        if (!later.empty())
            gone = item_difference(later.back(), base, 16, 100, text);
    }
    EXPECT_GT(gone, 30);
    unit.stop();
}

} // namespace
