/*
 * Simulates audio capture devices and the encoder channels that read from them. Enabling a device
 * fixes its start time; from then on the clock decides how many frames are due, and produce_locked
 * builds them as tones or silence in the queue of each bound encoder channel. The ticker thread, a
 * reader in GetStream and mpp_audio_poll all call it, so whoever comes first produces the frame. A
 * reader takes a frame, uses its memory and gives it back with ReleaseStream. The state sits in
 * one object behind one mutex, apart from the injected failure codes, which are atomic.
 */
#include "platform/mpp/mpp_audio.h"

#include "platform/mpp/mpp_clock.h"

#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// Settings of one capture channel; a resample_rate of 0 means the device's own rate. Disabling the
// device resets them.
struct ai_channel {
    bool enabled = false;
    uint32_t resample_rate = 0;
    bool vqe_set = false;
    bool vqe_enabled = false;
};

struct ai_device {
    AIO_ATTR_S attr;
    bool attr_set = false;
    bool enabled = false;
    bool input_on = true;
    int64_t start_us = 0;     // clock reading at enable
    // Also the index of the next frame; it jumps ahead when frames are skipped after a long gap.
    uint64_t frames_done = 0; // frames produced since enable
    std::array<ai_channel, AI_CHN_COUNT> chn;
};

// One block of samples. pts is the moment the block ends, in clock microseconds, and seq is its
// index since the device was enabled.
struct pcm_frame {
    std::vector<int16_t> samples;
    uint64_t pts = 0;
    uint32_t seq = 0;
};

struct aenc_channel {
    bool exists = false;
    AENC_CHN_ATTR_S attr;
    // An eventfd owned by the channel, for poll or select; DestroyChn and close_all close it.
    int fd = -1;
    bool signalled = false;
    bool bound = false;
    AUDIO_DEV dev = 0;
    AI_CHN ai_chn = 0;
    std::deque<pcm_frame> waiting;
    std::list<pcm_frame> taken; // frames handed out by GetStream, until released
};

struct platform_audio {
    std::mutex mutex;
    std::array<ai_device, AI_DEV_COUNT> devs;
    std::array<aenc_channel, AENC_CHN_COUNT> aencs;
    // One pending code per operation, 0 for none; atomic because it is taken before the mutex is
    // locked.
    std::array<std::atomic<int32_t>, size_t(mpp_audio_op::count)> failures{};

    std::thread ticker;
    std::condition_variable ticker_cv;
    bool ticker_stop = false;

    // One period of each tone at each rate in use, so that a frame is copied rather
    // than computed sample by sample (four groups' channels at 48 kHz, all the run).
    std::map<std::pair<double, uint32_t>, std::vector<int16_t>> tone_periods;

    // The thread has to end before the state it works on is torn down.
    ~platform_audio() { stop_ticker(); close_all(); }

    void stop_ticker()
    {
        {
            // The lock is released before the join, as the ticker needs it to wake up and see the
            // flag.
            std::lock_guard<std::mutex> lock(mutex);
            ticker_stop = true;
        }
        ticker_cv.notify_all();
        if (ticker.joinable())
            ticker.join();
        ticker_stop = false;
    }

    void close_all()
    {
        for (auto& a : aencs) {
            if (a.fd >= 0)
                close(a.fd);
            a = aenc_channel();
        }
        for (auto& d : devs)
            d = ai_device();
    }
};

platform_audio& state()
{
    static platform_audio s;
    return s;
}

// Taking the code also clears it, so an injected failure hits one call and the next one runs
// normally.
bool take_failure(mpp_audio_op op, int32_t* code)
{
    // mpp_audio_op::count stands for operations without fault injection.
    *code = op < mpp_audio_op::count ? state().failures[size_t(op)].exchange(0) : 0;
    return *code != 0;
}

bool valid_rate(uint32_t r)
{
    static const uint32_t rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    for (uint32_t x : rates)
        if (x == r)
            return true;
    return false;
}

// Keeps the descriptor readable exactly while a frame waits.
void update_signal(aenc_channel& a)
{
    if (a.fd < 0)
        return;
    // Acts only on a change: one write makes the eventfd readable, one read clears its counter.
    bool want = !a.waiting.empty();
    if (want && !a.signalled) {
        uint64_t one = 1;
        if (write(a.fd, &one, sizeof one) == sizeof one)
            a.signalled = true;
    } else if (!want && a.signalled) {
        uint64_t v;
        if (read(a.fd, &v, sizeof v) == sizeof v)
            a.signalled = false;
    }
}

// The tone's samples from the start of a period. The tones are whole numbers of hertz,
// so the wave repeats after rate / gcd(hz, rate) samples.
const std::vector<int16_t>& tone_period(platform_audio& s, double hz, uint32_t rate)
{
    std::vector<int16_t>& period = s.tone_periods[{hz, rate}];
    if (period.empty()) {
        const uint64_t whole_hz = uint64_t(std::lround(hz));
        // 300 Hz at 48000 repeats after 160 samples; 425 Hz has a gcd of 25 and needs 1920
        // samples, which hold 17 cycles.
        period.resize(rate / std::gcd(whole_hz, uint64_t(rate)));
        for (size_t i = 0; i < period.size(); ++i) {
            double cycles = std::fmod(hz * double(i) / rate, 1.0);
            period[i] = int16_t(std::lround(mpp_audio_tone_amplitude * std::sin(2 * M_PI * cycles)));
        }
    }
    return period;
}

void fill_frame(platform_audio& s, const ai_device& d, AUDIO_DEV dev, AI_CHN chn, uint64_t k, pcm_frame& f)
{
    // A channel with resampling delivers the same span of time at its output rate.
    const uint32_t in_rate = d.attr.enSamplerate;
    const uint32_t rate = d.chn[chn].resample_rate ? d.chn[chn].resample_rate : in_rate;
    // 1024 samples at 48000 resampled to 16000 give 341, the fraction being cut off.
    const uint64_t n = uint64_t(d.attr.u32PtNumPerFrm) * rate / in_rate;
    f.samples.assign(n, 0);
    if (d.input_on && rate) {
        const std::vector<int16_t>& period = tone_period(s, mpp_audio_tone_hz(dev, chn), rate);
        // k * n is the position of the first sample in the channel's output, so at a steady rate
        // the tone runs on from frame to frame without a jump.
        size_t at = size_t((k * n) % period.size());
        for (uint64_t i = 0; i < n; ++i) {
            f.samples[i] = period[at];
            if (++at == period.size())
                at = 0;
        }
    }
    // Frame 0 of 1024 samples at 48000 is stamped start_us + 21333, the time its last sample is
    // complete. The input rate is used, as resampling does not change the span.
    f.pts = uint64_t(d.start_us) + (k + 1) * d.attr.u32PtNumPerFrm * 1000000ull / in_rate;
}

// Produces the frames due by `now` for every enabled device; caller holds the mutex.
void produce_locked(platform_audio& s, int64_t now)
{
    for (int dev = 0; dev < AI_DEV_COUNT; ++dev) {
        ai_device& d = s.devs[dev];
        // Before the start the unsigned difference below would wrap.
        if (!d.enabled || now <= d.start_us)
            continue;
        const uint64_t n = d.attr.u32PtNumPerFrm;
        // With 1024 samples at 48000, 64000 us after the start gives exactly 3 frames; a partial
        // frame is not counted.
        const uint64_t due = uint64_t(now - d.start_us) * d.attr.enSamplerate / (1000000ull * n);
        // After a long gap only the newest frames can still fit any queue.
        if (due > d.frames_done + 64)
            d.frames_done = due - 64;
        // The counter moves on even when no encoder channel takes the frame, so a channel bound
        // later starts without a backlog. The 64 frames kept above exceed the longest queue
        // CreateChn allows, 50.
        for (; d.frames_done < due; ++d.frames_done) {
            for (auto& a : s.aencs) {
                if (!a.exists || !a.bound || a.dev != dev || !d.chn[a.ai_chn].enabled)
                    continue;
                pcm_frame f;
                fill_frame(s, d, dev, a.ai_chn, d.frames_done, f);
                f.seq = uint32_t(d.frames_done);
                a.waiting.push_back(std::move(f));
                // A reader that falls behind loses the oldest frames and sees a gap in seq.
                while (a.waiting.size() > std::max<uint32_t>(a.attr.u32BufSize, 1))
                    a.waiting.pop_front();
            }
        }
    }
    for (auto& a : s.aencs)
        if (a.exists)
            update_signal(a);
}

// Microseconds from `now` until the next frame of an enabled device is due (20 ms
// when none is enabled); caller holds the mutex.
int64_t next_frame_in_locked(const platform_audio& s, int64_t now)
{
    int64_t next = now + 20000;
    for (const ai_device& d : s.devs) {
        if (!d.enabled || !d.attr.enSamplerate)
            continue;
        const uint64_t n = d.attr.u32PtNumPerFrm;
        // The end of the next frame, as in fill_frame: 21333 us after the start for the first
        // frame of 1024 samples at 48000.
        next = std::min<int64_t>(next, d.start_us + int64_t((d.frames_done + 1) * n * 1000000ull /
                                                              d.attr.enSamplerate));
    }
    return next - now;
}

void ticker_loop()
{
    prctl(PR_SET_NAME, "mpp_audio", 0, 0, 0);
    platform_audio& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.ticker_stop) {
        const int64_t now = mpp_clock_now_us();
        produce_locked(s, now);
        // Wakes when the next frame is due (a frame is some 20 ms), not every few
        // milliseconds: a reader takes due frames itself, the wake only keeps each
        // channel's descriptor readable on time. A manual clock moves by steps the
        // ticker cannot foresee, so it is looked at every 2 ms.
        int64_t wait_us = mpp_clock_is_manual() ? 2000 : std::clamp<int64_t>(next_frame_in_locked(s, now), 500, 20000);
        // The wait releases the mutex, so callers can work meanwhile. Due times are rounded down,
        // so a wake can come just before the frame counts as due; the lower limit of 500 us keeps
        // the loop from spinning then.
        s.ticker_cv.wait_for(lock, std::chrono::microseconds(wait_us));
    }
}

void ensure_ticker(platform_audio& s)
{
    // Called with the mutex held; a new thread waits in ticker_loop until the caller releases it.
    // One thread serves all devices and runs on when they are disabled.
    if (!s.ticker.joinable())
        s.ticker = std::thread(ticker_loop);
}

bool valid_dev(AUDIO_DEV dev) { return dev >= 0 && dev < AI_DEV_COUNT; }
bool valid_aenc(AENC_CHN chn) { return chn >= 0 && chn < AENC_CHN_COUNT; }

} // namespace

namespace {

// The prologue of every operation: an injected failure of `op` first (none for
// mpp_audio_op::count), then the caller's argument check (`error`), then `body`
// under the platform's lock.
template <class Body> int32_t guarded(mpp_audio_op op, int32_t error, Body body)
{
    int32_t code;
    if (take_failure(op, &code))
        return code;
    // The body runs only past this point, so it may index arrays and follow pointers that the
    // check covered.
    if (error)
        return error;
    platform_audio& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return body(s);
}

// The same for read-back, without injection or argument check.
template <class Body> auto locked(Body body)
{
    platform_audio& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return body(s);
}

int32_t dev_error(AUDIO_DEV dev) { return valid_dev(dev) ? 0 : HI_ERR_AI_INVALID_DEVID; }
int32_t aenc_error(AENC_CHN chn) { return valid_aenc(chn) ? 0 : HI_ERR_AENC_INVALID_CHNID; }

// A device channel of an enabled device; 0 or the error code.
int32_t check_chn(platform_audio& s, AUDIO_DEV dev, AI_CHN chn)
{
    if (!valid_dev(dev))
        return HI_ERR_AI_INVALID_DEVID;
    if (chn < 0 || chn >= AI_CHN_COUNT)
        return HI_ERR_AI_INVALID_CHNID;
    if (!s.devs[dev].enabled)
        return HI_ERR_AI_NOT_ENABLED;
    // The earlier range check protects the array; this one applies the channel count configured
    // for the device.
    if (uint32_t(chn) >= s.devs[dev].attr.u32ChnCnt)
        return HI_ERR_AI_INVALID_CHNID;
    return 0;
}

// The argument check has to wait for the lock, since it depends on the device's state; so 0 is
// passed as the error.
template <class Change> int32_t set_chn(mpp_audio_op op, AUDIO_DEV dev, AI_CHN chn, Change change)
{
    return guarded(op, 0, [&](platform_audio& s) {
        int32_t code = check_chn(s, dev, chn);
        if (code == 0)
            change(s.devs[dev].chn[chn]);
        return code;
    });
}

} // namespace

// The attributes are checked before the lock and stored under it. The limits keep rate and frame
// length above zero, as produce_locked divides by both.
int32_t HI_MPI_AI_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S* attr)
{
    int32_t error = dev_error(dev);
    if (!error && !attr)
        error = HI_ERR_AI_NULL_PTR;
    else if (!error && (!valid_rate(attr->enSamplerate) || attr->enBitwidth != AUDIO_BIT_WIDTH_16 ||
                        attr->u32PtNumPerFrm < 80 || attr->u32PtNumPerFrm > 2048 || attr->u32ChnCnt < 1 ||
                        attr->u32ChnCnt > AI_CHN_COUNT))
        error = HI_ERR_AI_ILLEGAL_PARAM;
    return guarded(mpp_audio_op::ai_set_pub_attr, error, [&](platform_audio& s) {
        // Frames are counted in units of the current attributes, so these cannot change while the
        // count runs.
        if (s.devs[dev].enabled)
            return HI_ERR_AI_NOT_PERM;
        s.devs[dev].attr = *attr;
        s.devs[dev].attr_set = true;
        return 0;
    });
}

int32_t HI_MPI_AI_GetPubAttr(AUDIO_DEV dev, AIO_ATTR_S* attr)
{
    int32_t error = dev_error(dev);
    if (!error && !attr)
        error = HI_ERR_AI_NULL_PTR;
    return guarded(mpp_audio_op::count, error, [&](platform_audio& s) {
        if (!s.devs[dev].attr_set)
            return HI_ERR_AI_NOT_CONFIG;
        *attr = s.devs[dev].attr;
        return 0;
    });
}

int32_t HI_MPI_AI_Enable(AUDIO_DEV dev)
{
    return guarded(mpp_audio_op::ai_enable, dev_error(dev), [&](platform_audio& s) {
        ai_device& d = s.devs[dev];
        if (!d.attr_set)
            return HI_ERR_AI_NOT_CONFIG;
        // Enabling twice leaves the running time base alone.
        if (!d.enabled) {
            d.enabled = true;
            d.start_us = mpp_clock_now_us();
            d.frames_done = 0;
        }
        ensure_ticker(s);
        // The ticker may be in an idle wait of up to 20 ms; waking it makes it reckon with the new
        // device.
        s.ticker_cv.notify_all();
        return 0;
    });
}

int32_t HI_MPI_AI_Disable(AUDIO_DEV dev)
{
    return guarded(mpp_audio_op::ai_disable, dev_error(dev), [&](platform_audio& s) {
        ai_device& d = s.devs[dev];
        d.enabled = false;
        // The attributes survive, so the device can be enabled again without setting them, but its
        // channels have to be enabled anew.
        for (auto& c : d.chn)
            c = ai_channel();
        return 0;
    });
}

int32_t HI_MPI_AI_EnableChn(AUDIO_DEV dev, AI_CHN chn)
{
    return set_chn(mpp_audio_op::ai_enable_chn, dev, chn, [](ai_channel& c) { c.enabled = true; });
}

int32_t HI_MPI_AI_DisableChn(AUDIO_DEV dev, AI_CHN chn)
{
    return set_chn(mpp_audio_op::ai_disable_chn, dev, chn, [](ai_channel& c) { c.enabled = false; });
}

int32_t HI_MPI_AI_EnableReSmp(AUDIO_DEV dev, AI_CHN chn, uint32_t out_rate)
{
    // Refused before guarded is entered, so an injected failure stays pending for the next call.
    if (!valid_rate(out_rate))
        return HI_ERR_AI_ILLEGAL_PARAM;
    return set_chn(mpp_audio_op::ai_enable_resmp, dev, chn, [&](ai_channel& c) { c.resample_rate = out_rate; });
}

int32_t HI_MPI_AI_DisableReSmp(AUDIO_DEV dev, AI_CHN chn)
{
    return set_chn(mpp_audio_op::count, dev, chn, [](ai_channel& c) { c.resample_rate = 0; });
}

int32_t HI_MPI_AI_SetVqeAttr(AUDIO_DEV dev, AI_CHN chn, AUDIO_DEV, int32_t, const AI_VQE_CONFIG_S* config)
{
    if (!config)
        return HI_ERR_AI_NULL_PTR;
    return set_chn(mpp_audio_op::ai_set_vqe_attr, dev, chn, [](ai_channel& c) { c.vqe_set = true; });
}

int32_t HI_MPI_AI_EnableVqe(AUDIO_DEV dev, AI_CHN chn)
{
    return set_chn(mpp_audio_op::ai_enable_vqe, dev, chn, [](ai_channel& c) { c.vqe_enabled = true; });
}

int32_t HI_MPI_AI_DisableVqe(AUDIO_DEV dev, AI_CHN chn)
{
    return set_chn(mpp_audio_op::count, dev, chn, [](ai_channel& c) { c.vqe_enabled = false; });
}

// Creating only prepares the queue and its descriptor; frames arrive once mpp_audio_bind names a
// source and that device and channel are enabled.
int32_t HI_MPI_AENC_CreateChn(AENC_CHN chn, const AENC_CHN_ATTR_S* attr)
{
    int32_t error = aenc_error(chn);
    if (!error && !attr)
        error = HI_ERR_AENC_NULL_PTR;
    else if (!error && (attr->enType != PT_LPCM || attr->u32BufSize < 2 || attr->u32BufSize > 50))
        error = HI_ERR_AENC_ILLEGAL_PARAM;
    return guarded(mpp_audio_op::aenc_create_chn, error, [&](platform_audio& s) {
        aenc_channel& a = s.aencs[chn];
        if (a.exists)
            return HI_ERR_AENC_EXIST;
        a = aenc_channel();
        a.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (a.fd < 0)
            return HI_ERR_AENC_NOT_PERM;
        a.exists = true;
        a.attr = *attr;
        return 0;
    });
}

int32_t HI_MPI_AENC_DestroyChn(AENC_CHN chn)
{
    return guarded(mpp_audio_op::aenc_destroy_chn, aenc_error(chn), [&](platform_audio& s) {
        aenc_channel& a = s.aencs[chn];
        if (!a.exists)
            return HI_ERR_AENC_UNEXIST;
        if (a.fd >= 0)
            close(a.fd);
        // Frees queued and handed-out frames too, so pointers from GetStream end here, and the
        // binding is forgotten.
        a = aenc_channel();
        return 0;
    });
}

int32_t HI_MPI_AENC_GetFd(AENC_CHN chn)
{
    return guarded(mpp_audio_op::aenc_get_fd, aenc_error(chn), [&](platform_audio& s) {
        return s.aencs[chn].exists ? s.aencs[chn].fd : HI_ERR_AENC_UNEXIST;
    });
}

int32_t HI_MPI_AENC_GetStream(AENC_CHN chn, AUDIO_STREAM_S* stream, int32_t block)
{
    int32_t code;
    if (take_failure(mpp_audio_op::aenc_get_stream, &code))
        return code;
    if (!valid_aenc(chn))
        return HI_ERR_AENC_INVALID_CHNID;
    if (!stream)
        return HI_ERR_AENC_NULL_PTR;
    platform_audio& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    aenc_channel& a = s.aencs[chn];
    if (!a.exists)
        return HI_ERR_AENC_UNEXIST;
    produce_locked(s, mpp_clock_now_us());
    // With a manual clock, waiting would not make time pass, so an empty queue is reported at
    // once.
    if (a.waiting.empty() && block != 0 && !mpp_clock_is_manual()) {
        // Waits at most about one frame period of the slowest rate.
        for (int i = 0; i < 64 && a.exists && a.waiting.empty(); ++i) {
            // Unlocked while sleeping, so that others can work. The channel may be destroyed
            // meanwhile, hence the repeated test of a.exists; the reference itself stays valid, as
            // the array never moves.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            lock.lock();
            produce_locked(s, mpp_clock_now_us());
        }
    }
    if (!a.exists || a.waiting.empty())
        return HI_ERR_AENC_BUF_EMPTY;
    // Moving the frame keeps its sample memory, which stays valid in taken until it is released.
    a.taken.push_back(std::move(a.waiting.front()));
    a.waiting.pop_front();
    update_signal(a);
    pcm_frame& f = a.taken.back();
    stream->pStream = reinterpret_cast<uint8_t*>(f.samples.data());
    stream->u32Len = uint32_t(f.samples.size() * 2);
    stream->u64TimeStamp = f.pts;
    stream->u32Seq = f.seq;
    return 0;
}

// Finds the frame by its sample pointer alone, so frames can be given back in any order; a pointer
// that matches no frame handed out is an error.
int32_t HI_MPI_AENC_ReleaseStream(AENC_CHN chn, const AUDIO_STREAM_S* stream)
{
    int32_t error = aenc_error(chn);
    if (!error && !stream)
        error = HI_ERR_AENC_NULL_PTR;
    return guarded(mpp_audio_op::count, error, [&](platform_audio& s) {
        aenc_channel& a = s.aencs[chn];
        for (auto it = a.taken.begin(); it != a.taken.end(); ++it) {
            if (reinterpret_cast<uint8_t*>(it->samples.data()) == stream->pStream) {
                a.taken.erase(it);
                return 0;
            }
        }
        return a.exists ? HI_ERR_AENC_ILLEGAL_PARAM : HI_ERR_AENC_UNEXIST;
    });
}

namespace {
// Checks an AI source and AENC destination of a bind; 0 or the error code.
int32_t bind_error(const mpp_chn* src, const mpp_chn* dst)
{
    if (!src || !dst)
        return HI_ERR_AENC_NULL_PTR;
    if (src->mod_id != HI_ID_AI || dst->mod_id != HI_ID_AENC)
        return HI_ERR_AENC_ILLEGAL_PARAM;
    if (!valid_dev(src->dev_id))
        return HI_ERR_AI_INVALID_DEVID;
    if (src->chn_id < 0 || src->chn_id >= AI_CHN_COUNT)
        return HI_ERR_AI_INVALID_CHNID;
    return aenc_error(dst->chn_id);
}
} // namespace

// The binding lives in the encoder channel alone: several may name the same source, and binding
// again replaces the earlier source. The source need not be enabled yet.
int32_t mpp_audio_bind(const mpp_chn* src, const mpp_chn* dst)
{
    return guarded(mpp_audio_op::bind, bind_error(src, dst), [&](platform_audio& s) {
        aenc_channel& a = s.aencs[dst->chn_id];
        if (!a.exists)
            return HI_ERR_AENC_UNEXIST;
        a.bound = true;
        a.dev = src->dev_id;
        a.ai_chn = src->chn_id;
        return 0;
    });
}

int32_t mpp_audio_unbind(const mpp_chn* src, const mpp_chn* dst)
{
    return guarded(mpp_audio_op::unbind, bind_error(src, dst), [&](platform_audio& s) {
        aenc_channel& a = s.aencs[dst->chn_id];
        if (!a.exists)
            return HI_ERR_AENC_UNEXIST;
        // Only the pair that is bound can be undone. Frames already queued stay readable.
        if (!a.bound || a.dev != src->dev_id || a.ai_chn != src->chn_id)
            return HI_ERR_AENC_NOT_PERM;
        a.bound = false;
        return 0;
    });
}

double mpp_audio_tone_hz(AUDIO_DEV dev, AI_CHN chn)
{
    // Consecutive numbers across devices and channels give each its own pitch: 300 Hz for device 0
    // channel 0, 425 Hz for its channel 1.
    return 300.0 + 125.0 * (dev * AI_CHN_COUNT + chn);
}

// An unknown device is ignored. Time stamps and numbering go on while the input is off.
void mpp_audio_set_input(AUDIO_DEV dev, bool on)
{
    if (valid_dev(dev))
        locked([&](platform_audio& s) { s.devs[dev].input_on = on; });
}

// A second code for the same operation replaces the first, and 0 withdraws it.
void mpp_audio_inject_failure(mpp_audio_op op, int32_t code)
{
    if (op < mpp_audio_op::count)
        state().failures[size_t(op)].store(code);
}

bool mpp_audio_dev_enabled(AUDIO_DEV dev)
{
    return valid_dev(dev) && locked([&](platform_audio& s) { return s.devs[dev].enabled; });
}

bool mpp_audio_chn_enabled(AUDIO_DEV dev, AI_CHN chn)
{
    return valid_dev(dev) && chn >= 0 && chn < AI_CHN_COUNT &&
           locked([&](platform_audio& s) { return s.devs[dev].chn[chn].enabled; });
}

uint32_t mpp_audio_resample_rate(AUDIO_DEV dev, AI_CHN chn)
{
    if (!valid_dev(dev) || chn < 0 || chn >= AI_CHN_COUNT)
        return 0;
    return locked([&](platform_audio& s) { return s.devs[dev].chn[chn].resample_rate; });
}

bool mpp_audio_aenc_exists(AENC_CHN chn)
{
    return valid_aenc(chn) && locked([&](platform_audio& s) { return s.aencs[chn].exists; });
}

bool mpp_audio_aenc_attr(AENC_CHN chn, AENC_CHN_ATTR_S* attr)
{
    return valid_aenc(chn) && locked([&](platform_audio& s) {
               if (!s.aencs[chn].exists)
                   return false;
               *attr = s.aencs[chn].attr;
               return true;
           });
}

bool mpp_audio_binding(AENC_CHN chn, AUDIO_DEV* dev, AI_CHN* ai_chn)
{
    return valid_aenc(chn) && locked([&](platform_audio& s) {
               const aenc_channel& a = s.aencs[chn];
               if (!a.exists || !a.bound)
                   return false;
               *dev = a.dev;
               *ai_chn = a.ai_chn;
               return true;
           });
}

// Brings the queues up to the clock at once, without waiting for the ticker's next wake.
void mpp_audio_poll()
{
    locked([](platform_audio& s) { produce_locked(s, mpp_clock_now_us()); });
}

// The ticker keeps running and finds no enabled device; descriptors and stream pointers from
// earlier calls are no longer valid.
void mpp_audio_reset()
{
    locked([](platform_audio& s) {
        s.close_all();
        for (auto& f : s.failures)
            f.store(0);
    });
}
