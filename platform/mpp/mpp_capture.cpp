// The capture threads of the software media platform: for each input port they
// make the synthetic picture (or the user picture), pass it through the capture
// channel, the processing group and its channels, and feed the encoders bound to
// them. Also the manual stepping.
#include "platform/mpp/mpp_clock.h"
#include "platform/mpp/mpp_core.h"
#include "platform/mpp/mpp_inputs.h"
#include "platform/mpp/mpp_venc_channel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <sys/prctl.h>
#include <thread>

namespace {

constexpr int port_count = 4;

// What a picture meets on its way, copied under the platform lock.
struct region_snapshot {
    // Sharing the pixels keeps them alive once the platform lock is dropped, and nothing but a
    // pointer is copied while it is held.
    std::shared_ptr<const std::vector<uint32_t>> pixels;
    int width, height, x, y, layer;
};

// One enabled channel of the processing group. Width and height count only when user_mode is set;
// otherwise the channel passes the group's picture on at its own size. The shared encoder pointers
// keep a channel object alive while it is being fed, even if the platform drops it meanwhile.
struct channel_snapshot {
    int chn = 0;
    bool user_mode = false;
    int width = 0, height = 0;
    std::vector<region_snapshot> regions;
    std::vector<std::shared_ptr<venc_channel>> encoders;
};

struct flow_snapshot {
    mpp_input_format input;
    int group_label = 0;
    vi_chn_attr vi;
    int rotate = 0;
    bool use_user_pic = false;
    picture_ptr user_pic;
    uint32_t bg_color = 0;
    bool user_pic_colour = false;
    uint32_t counter = 0;
    vpss_crop_info crop;
    std::vector<channel_snapshot> channels;
};

// Per-port state owned by whoever produces the port's frames (port mutex).
struct port_context {
    // Held for a whole frame, so a capture thread and a manual call cannot use the same scalers
    // and counter at once. It is taken before the platform lock; taking them the other way round
    // could deadlock.
    std::mutex mutex;
    test_pattern pattern;
    picture_scaler capture_scaler;
    picture_scaler user_scaler;
    // The user picture scaled to the capture size: it changes only when set again.
    picture_ptr user_source;
    picture_ptr user_scaled;
    picture_scaler crop_scaler;
    picture_scaler chn_scaler[VPSS_CHN_COUNT];
    // Advances only while the input has a signal, so the number drawn by the pattern stands still
    // during signal loss.
    uint32_t counter = 0;
};

// The contexts are created on first use and never freed, so they stay valid for threads still
// running at process exit. The index is not checked here: callers must pass 0 to 3.
port_context& port(int p)
{
    static port_context* ports = new port_context[port_count];
    return ports[p];
}

// Takes the snapshot of port p; false when the port feeds nothing. Lock held.
bool take_snapshot(int p, flow_snapshot& s, uint32_t& counter)
{
    mpp_state& st = mpp();
    if (!st.sys_ready)
        return false;
    int chn = -1;
    // The lowest-numbered enabled channel whose device is enabled wins. Two devices share a port:
    // devices 2 and 3 both give port 1.
    for (int c = 0; c < VI_CHN_COUNT && chn < 0; ++c) {
        const vi_chn_state& v = st.vi_chn[c];
        if (v.enabled && v.dev >= 0 && v.dev / 2 == p && st.vi_dev[v.dev].enabled)
            chn = c;
    }
    if (chn < 0)
        return false;
    vi_chn_state& v = st.vi_chn[chn];
    s.input = st.input[p];
    // Labels run against the port order: port 0 is labelled 3 and port 3 is labelled 0.
    s.group_label = port_count - 1 - p;
    // Counted before the group and encoders are looked at, so the numbers move on even for a
    // picture that no encoder receives.
    if (s.input.signal) {
        ++v.int_cnt;
        ++counter;
    }
    s.counter = counter;
    // A user picture replaces the live one even when a signal is present, and it is what keeps a
    // port producing without a signal.
    s.use_user_pic = v.user_pic_enabled && v.user_pic_set;
    if (!s.input.signal && !s.use_user_pic)
        return false;
    s.vi = v.attr;
    s.rotate = v.rotate;
    if (s.use_user_pic) {
        s.user_pic_colour = v.user_pic_record.mode == VI_USERPIC_MODE_BGC;
        s.bg_color = v.user_pic_record.bg_color;
        s.user_pic = v.user_pic;
        if (!s.user_pic_colour && !s.user_pic)
            return false;
    }
    // The processing group fed by this channel.
    int grp = -1;
    // Bindings are keyed by destination (module, device, channel) and hold the source, so finding
    // what a channel feeds means searching them all.
    for (auto& b : st.binds)
        if (std::get<0>(b.first) == HI_ID_VPSS && b.second.mod_id == HI_ID_VI && b.second.chn_id == chn)
            grp = std::get<1>(b.first);
    if (grp < 0 || grp >= VPSS_GRP_COUNT || !st.vpss[grp].created || !st.vpss[grp].started)
        return false;
    const vpss_grp_state& g = st.vpss[grp];
    s.crop = g.crop;
    for (int k = 0; k < VPSS_CHN_COUNT; ++k) {
        if (!g.chn[k].enabled)
            continue;
        channel_snapshot c;
        c.chn = k;
        c.user_mode = g.chn[k].mode.mode == VPSS_CHN_MODE_USER;
        c.width = int(g.chn[k].mode.width);
        c.height = int(g.chn[k].mode.height);
        for (auto& b : st.binds)
            if (std::get<0>(b.first) == HI_ID_VENC && b.second.mod_id == HI_ID_VPSS && b.second.dev_id == grp &&
                b.second.chn_id == k) {
                int e = std::get<2>(b.first);
                if (e >= 0 && e < VENC_CHN_COUNT && st.venc[e])
                    c.encoders.push_back(st.venc[e]);
            }
        // A channel without encoders is left out, which spares its scaling and blending. If none
        // remains, the function returns false and no picture is made at all.
        if (c.encoders.empty())
            continue;
        for (const rgn_state& r : st.rgn)
            if (r.created && r.attached && r.chn_attr.show && r.target.mod_id == HI_ID_VPSS &&
                r.target.dev_id == grp && r.target.chn_id == k)
                c.regions.push_back({r.pixels, int(r.attr.size.width), int(r.attr.size.height), r.chn_attr.point.x,
                                     r.chn_attr.point.y, int(r.chn_attr.layer)});
        // Higher layers are drawn over lower ones; within a layer, in handle order.
        std::stable_sort(c.regions.begin(), c.regions.end(),
                         [](const region_snapshot& a, const region_snapshot& b) { return a.layer < b.layer; });
        s.channels.push_back(std::move(c));
    }
    return !s.channels.empty();
}

// The capture channel's output picture.
picture_ptr capture_picture(port_context& ctx, const flow_snapshot& s)
{
    int dw = int(s.vi.dest_size.width), dh = int(s.vi.dest_size.height);
    picture_ptr pic;
    if (s.use_user_pic) {
        if (s.user_pic_colour) {
            auto colour = make_picture(dw, dh);
            uint8_t y, u, v;
            rgb_to_yuv(s.bg_color, y, u, v);
            fill_picture(*colour, y, u, v);
            pic = colour;
        } else {
            // The scaled user picture is reused until another picture is set or the size changes.
            // Sizes are compared after rounding down to even: a requested width of 721 matches a
            // cached 720.
            if (ctx.user_source != s.user_pic || !ctx.user_scaled || ctx.user_scaled->width != (dw & ~1) ||
                ctx.user_scaled->height != (dh & ~1)) {
                ctx.user_source = s.user_pic;
                ctx.user_scaled =
                    ctx.user_scaler.crop_scale(s.user_pic, 0, 0, s.user_pic->width, s.user_pic->height, dw, dh);
            }
            pic = ctx.user_scaled;
        }
    } else {
        auto raw = make_picture(int(s.input.width), int(s.input.height));
        ctx.pattern.draw(*raw, s.group_label, s.counter);
        pic = ctx.capture_scaler.crop_scale(raw, s.vi.cap_rect.x, s.vi.cap_rect.y, int(s.vi.cap_rect.width),
                                            int(s.vi.cap_rect.height), dw, dh);
        // Mirror and flip apply to the live picture only, while the rotation below applies to user
        // pictures too.
        pic = mirror_flip(pic, s.vi.mirror, s.vi.flip);
    }
    return rotate_picture(pic, s.rotate);
}

// Makes one frame of port p, stamped now_us. The platform lock covers only the snapshot, so
// drawing, scaling and encoding do not hold up other users of that lock.
void run_flow(int p, int64_t now_us)
{
    port_context& ctx = port(p);
    std::lock_guard<std::mutex> port_guard(ctx.mutex);
    flow_snapshot s;
    {
        std::lock_guard<std::mutex> guard(mpp_lock());
        if (!take_snapshot(p, s, ctx.counter))
            return;
    }
    picture_ptr pic = capture_picture(ctx, s);
    // The output size equals the crop size, so this cuts without scaling. The rectangle applies to
    // the picture after rotation.
    if (s.crop.enable)
        pic = ctx.crop_scaler.crop_scale(pic, s.crop.crop_rect.x, s.crop.crop_rect.y, int(s.crop.crop_rect.width),
                                         int(s.crop.crop_rect.height), int(s.crop.crop_rect.width),
                                         int(s.crop.crop_rect.height));
    for (channel_snapshot& c : s.channels) {
        picture_ptr out = pic;
        if (c.user_mode)
            out = ctx.chn_scaler[c.chn].crop_scale(pic, 0, 0, pic->width, pic->height, c.width, c.height);
        if (!c.regions.empty()) {
            // The picture may be shared with the other channels or be the cached user picture, so
            // regions are drawn on a copy. Drawing in place would leak them into other streams and
            // later frames.
            auto drawn = std::make_shared<mpp_picture>(*out);
            for (auto& r : c.regions)
                blend_argb(*drawn, r.pixels->data(), r.width, r.height, r.x, r.y);
            out = drawn;
        }
        for (auto& e : c.encoders)
            e->feed(out, uint64_t(now_us));
    }
}

// The caller must hold the platform lock. The clamp rules out division by zero: rate 0 gives
// 1000000 us, while rate 30 gives 33333 us.
int64_t frame_period_us(int p)
{
    uint32_t rate = std::clamp<uint32_t>(mpp().input[p].frame_rate, 1, 240);
    return 1000000 / rate;
}

// ---- real-time threads ----

std::mutex threads_mutex;
// Used with threads_mutex, which also guards the two variables below. It is signalled only to
// stop; otherwise the waits run out by time.
std::condition_variable threads_cv;
std::vector<std::thread> threads;
bool threads_stop = false;

void capture_thread(int p)
{
    // Linux limits a thread name to 15 characters and the terminator, which this buffer matches.
    char name[16];
    snprintf(name, sizeof name, "mpp.capture%d", p);
    prctl(PR_SET_NAME, name);
    int64_t next_check = 0;
    std::unique_lock<std::mutex> lock(threads_mutex);
    while (!threads_stop) {
        int64_t now = mpp_clock_now_us();
        int64_t due, period;
        {
            std::lock_guard<std::mutex> guard(mpp_lock());
            due = mpp().next_due_us[p];
            period = frame_period_us(p);
            // At 30 pictures a second, a due time over 66666 us ahead is pulled back to now;
            // otherwise the thread would sleep until the stale time.
            if (due > now + 2 * period) // the clock went back or the rate rose
                due = mpp().next_due_us[p] = now;
        }
        if (now < due) {
            // The wait releases threads_mutex. Whatever ends it, the loop reads the stop flag,
            // clock and due time again, so an early wake-up does no harm.
            threads_cv.wait_for(lock, std::chrono::microseconds(due - now));
            continue;
        }
        // All port threads share this mutex, so holding it while producing would run the ports one
        // at a time and delay a stop.
        lock.unlock();
        // One thread reloads the inputs on behalf of all ports, at once on its first frame and
        // then at most once a second.
        if (p == 0 && now >= next_check) {
            mpp_inputs_reload_file();
            next_check = now + 1000000;
        }
        // The frame carries its due time, not the wake-up time, so timestamps stay evenly spaced
        // despite late wake-ups.
        run_flow(p, due);
        lock.lock();
        std::lock_guard<std::mutex> guard(mpp_lock());
        // Counting from the due time prevents drift. At 30 pictures a second, a frame due at
        // 1000000 sets the next to 1033333, unless the clock has already passed 1166665.
        int64_t next = due + period;
        // Behind by more than a few pictures (a slow machine): skip, never pile up.
        if (mpp_clock_now_us() - next > 4 * period)
            next = mpp_clock_now_us();
        mpp().next_due_us[p] = next;
    }
}

} // namespace

// Produces a frame at once without touching the port's due time. Ports out of range are ignored.
void mpp_capture_frame(int p, int64_t now_us)
{
    if (p >= 0 && p < port_count)
        run_flow(p, now_us);
}

// Under a manual clock no threads start, and frames come from explicit calls. Calling it again
// while threads exist does nothing.
void mpp_capture_start()
{
    if (mpp_clock_is_manual())
        return;
    std::lock_guard<std::mutex> lock(threads_mutex);
    if (!threads.empty())
        return;
    threads_stop = false;
    for (int p = 0; p < port_count; ++p)
        threads.emplace_back(capture_thread, p);
}

void mpp_capture_stop()
{
    std::vector<std::thread> joining;
    {
        std::lock_guard<std::mutex> lock(threads_mutex);
        threads_stop = true;
        // The threads are moved out and joined after the mutex is released, because each needs it
        // to see the flag and leave. A repeated call finds an empty list.
        joining.swap(threads);
        threads_cv.notify_all();
    }
    for (auto& t : joining)
        t.join();
}

// Plays the due frames of all ports in time order, moving the clock to each before producing it.
// With a port at 25 pictures a second due at 0, a step from 0 to 100000 gives frames at 0, 40000
// and 80000.
void mpp_control_step_us(int64_t us)
{
    int64_t target = mpp_clock_now_us() + us;
    for (;;) {
        int best = -1;
        int64_t best_due = 0;
        {
            std::lock_guard<std::mutex> guard(mpp_lock());
            int64_t now = mpp_clock_now_us();
            for (int p = 0; p < port_count; ++p) {
                // An idle port (or one far behind) starts from now.
                if (mpp().next_due_us[p] < now - 4 * frame_period_us(p))
                    mpp().next_due_us[p] = now;
            }
            // The strict comparison gives ties to the lowest port number.
            for (int p = 0; p < port_count; ++p)
                if (mpp().next_due_us[p] <= target && (best < 0 || mpp().next_due_us[p] < best_due)) {
                    best = p;
                    best_due = mpp().next_due_us[p];
                }
            // Moved on before producing and whether or not the port yields a picture, so idle
            // ports cannot keep the loop going forever.
            if (best >= 0)
                mpp().next_due_us[best] = best_due + frame_period_us(best);
        }
        if (best < 0)
            break;
        int64_t now = mpp_clock_now_us();
        // A frame already overdue leaves the clock alone but still carries its own due time.
        if (best_due > now)
            mpp_clock_advance_us(best_due - now);
        run_flow(best, best_due);
    }
    // Covers the rest of the step after the last frame, 80000 to 100000 in the example above.
    int64_t now = mpp_clock_now_us();
    if (target > now)
        mpp_clock_advance_us(target - now);
}
