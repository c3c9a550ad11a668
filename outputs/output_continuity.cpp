/*
 * Keeps one running time line across muxers by moving an origin: begin sets or shifts it for a
 * muxer's first unit, and relative subtracts it from later stamps, so begin comes first.
 */
#include "outputs/output_continuity.h"

#include <algorithm>

#include "core/media_words.h"

int64_t output_continuity::begin(int64_t pts_us, int64_t step_us)
{
    if (!has_origin_) {
        has_origin_ = true;
        origin_us_ = pts_us;
        last_us_ = 0;
        return 0;
    }
    // With last_us_ 5000000 and step_us 40000, a first stamp of 100 moves the origin to -5039900
    // and comes out as 5040000.
    if (pts_us - origin_us_ <= last_us_)
        origin_us_ = pts_us - (last_us_ + std::max<int64_t>(step_us, 1));
    return relative(pts_us);
}

int64_t output_continuity::relative(int64_t pts_us)
{
    const int64_t t = pts_us - origin_us_;
    // Units may arrive out of time order, so the highest time is kept, not the newest.
    last_us_ = std::max(last_us_, t);
    return t;
}

int ts_continuity::pid_for(int pid, int codec, const std::vector<int>& taken) const
{
    auto carried = codecs.find(pid);
    if (!started || carried == codecs.end() || carried->second == codec)
        return pid;
    // Elementary PIDs run from 0x20 (below are the DVB tables) to 0x1FFE.
    auto free = [&](int p) { return !codecs.count(p) && std::find(taken.begin(), taken.end(), p) == taken.end(); };
    for (int p = pid + 1; p < 0x1FFF; ++p)
        if (free(p))
            return p;
    for (int p = 0x20; p < pid; ++p)
        if (free(p))
            return p;
    return pid;
}

bool output_continues(int output)
{
    return output == output_http_ts || output == output_hls_ts || output == output_http_flv;
}
