#include "outputs/http_ts_sink.h"

#include <algorithm>

http_ts_sink::http_ts_sink(int stream, int chunk_bytes, bytes_fn live, bytes_fn chunk)
    : stream_(stream), chunk_bytes_(size_t(std::max(chunk_bytes, 1))), live_(live), chunk_(chunk)
{
    pending_.reserve(chunk_bytes_);
}

void http_ts_sink::write(const uint8_t* data, int length)
{
    if (!data || length <= 0)
        return;
    live_(stream_, data, length);
    size_t at = 0;
    const size_t size = size_t(length);
    // A chunk that lies whole in the bytes goes on without a copy.
    while (at < size) {
        if (pending_.empty() && size - at >= chunk_bytes_) {
            chunk_(stream_, data + at, int(chunk_bytes_));
            at += chunk_bytes_;
            continue;
        }
        const size_t take = std::min(chunk_bytes_ - pending_.size(), size - at);
        pending_.insert(pending_.end(), data + at, data + at + take);
        at += take;
        if (pending_.size() == chunk_bytes_) {
            chunk_(stream_, pending_.data(), int(pending_.size()));
            pending_.clear();
        }
    }
}

void http_ts_sink::flush()
{
    if (pending_.empty())
        return;
    chunk_(stream_, pending_.data(), int(pending_.size()));
    pending_.clear();
}

int http_ts_sink::avio_write(void* opaque, uint8_t* buffer, int length)
{
    static_cast<http_ts_sink*>(opaque)->write(buffer, length);
    return 0;
}
