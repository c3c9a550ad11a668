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
    if (pts_us - origin_us_ <= last_us_)
        origin_us_ = pts_us - (last_us_ + std::max<int64_t>(step_us, 1));
    return relative(pts_us);
}

int64_t output_continuity::relative(int64_t pts_us)
{
    const int64_t t = pts_us - origin_us_;
    last_us_ = std::max(last_us_, t);
    return t;
}

bool output_continues(int output)
{
    return output == output_http_ts || output == output_hls_ts || output == output_http_flv;
}
