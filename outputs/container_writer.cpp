// Open, per-dts interleaving, flush and close common to the container writers.
#include "outputs/container_writer.h"

#include <algorithm>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "outputs/flv_writer.h"
#include "outputs/ts_writer.h"

std::unique_ptr<container_writer> make_container_writer(const std::string& format)
{
    if (format == "flv")
        return std::make_unique<flv_writer>();
    if (format == "mpegts")
        return std::make_unique<ts_writer>();
    return nullptr;
}

int container_writer::open(const writer_setup& setup, const std::vector<writer_stream>& streams,
                           AVDictionary** options)
{
    if (state_ != state_new)
        return AVERROR(EINVAL);
    state_ = state_failed;
    if (!setup.io || streams.empty())
        return AVERROR(EINVAL);
    setup_ = setup;
    streams_ = streams;
    last_key_.assign(streams_.size(), INT64_MIN);
    int ret = parse_options(options);
    if (ret < 0)
        return ret;
    ret = write_header();
    if (ret < 0)
        return ret;
    if (setup_.io->error < 0)
        return setup_.io->error;
    state_ = state_open;
    return 0;
}

int64_t container_writer::compare_key(const writer_stream& st, int64_t dts)
{
    return av_rescale_q(dts, st.time_base, AVRational{1, 1000000});
}

int container_writer::write_interleaved(const writer_packet& pkt)
{
    if (state_ != state_open)
        return AVERROR(EINVAL);
    if (pkt.stream_index < 0 || pkt.stream_index >= int(streams_.size()) || !pkt.data ||
        pkt.size < 0)
        return AVERROR(EINVAL);
    // Time stamps this far out (beyond 2^52 ticks) are garbage and would overflow the
    // writers' clock arithmetic: the packet is refused.
    constexpr int64_t ts_limit = int64_t(1) << 52;
    if ((pkt.pts != AV_NOPTS_VALUE && (pkt.pts > ts_limit || pkt.pts < -ts_limit)) ||
        (pkt.dts != AV_NOPTS_VALUE && (pkt.dts > ts_limit || pkt.dts < -ts_limit)))
        return AVERROR_INVALIDDATA;
    if (!interleaved()) {
        // Each packet goes out as it comes: nothing to queue, nothing to copy.
        writer_packet now = pkt;
        if (now.dts == AV_NOPTS_VALUE)
            now.dts = now.pts;
        return write_one(now);
    }
    queued_packet q;
    q.pkt = pkt;
    // Streams without reordering: a packet that gives only its pts decodes then.
    if (q.pkt.dts == AV_NOPTS_VALUE)
        q.pkt.dts = q.pkt.pts;
    q.data.assign(pkt.data, pkt.data + pkt.size);
    const writer_stream& st = streams_[size_t(pkt.stream_index)];
    int64_t ts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
    if (ts == AV_NOPTS_VALUE) {
        // Nothing to order by: the packet goes out behind everything queued.
        queue_.push_back(std::move(q));
        return write_due(true);
    }
    int64_t key = compare_key(st, ts);
    int64_t& last = last_key_[size_t(pkt.stream_index)];
    last = std::max(last, key);
    auto pos = std::upper_bound(queue_.begin(), queue_.end(), key,
                                [this](int64_t k, const queued_packet& e) {
                                    int64_t t = e.pkt.dts != AV_NOPTS_VALUE ? e.pkt.dts : e.pkt.pts;
                                    if (t == AV_NOPTS_VALUE)
                                        return false;
                                    return k < compare_key(streams_[size_t(e.pkt.stream_index)], t);
                                });
    queue_.insert(pos, std::move(q));
    return write_due(false);
}

int container_writer::write_one(const writer_packet& pkt)
{
    int ret = write_packet(pkt);
    if (ret < 0)
        return ret;
    return setup_.io->error < 0 ? setup_.io->error : 0;
}

// Without an interleaving limit a stream that never delivers would hold every other
// stream's packets forever: past this many the oldest goes out regardless.
constexpr size_t max_queued_packets = 1000;

int container_writer::write_due(bool all)
{
    while (!queue_.empty()) {
        bool due = all;
        if (!due) {
            // Due when every stream has a packet waiting, or when the newest waiting
            // packet lies more than the interleaving limit after the oldest.
            std::vector<char>& seen = seen_;
            seen.assign(streams_.size(), 0);
            size_t count = 0;
            int64_t newest = INT64_MIN, oldest = INT64_MIN;
            for (const queued_packet& e : queue_) {
                size_t i = size_t(e.pkt.stream_index);
                if (!seen[i]) {
                    seen[i] = 1;
                    ++count;
                }
                int64_t t = e.pkt.dts != AV_NOPTS_VALUE ? e.pkt.dts : e.pkt.pts;
                if (t == AV_NOPTS_VALUE)
                    continue;
                int64_t k = compare_key(streams_[i], t);
                if (oldest == INT64_MIN)
                    oldest = k;
                newest = std::max(newest, k);
            }
            // A stream whose latest packet lies more than the interleaving limit
            // before the newest waiting one has stopped delivering (its input was
            // removed, its encoder failed): it holds nothing back until it delivers
            // again, so that the others flow on without a standing delay.
            for (size_t i = 0; i < seen.size(); ++i)
                if (!seen[i] && setup_.max_interleave_delta_us > 0 && newest != INT64_MIN &&
                    last_key_[i] != INT64_MIN && newest - last_key_[i] > setup_.max_interleave_delta_us)
                    ++count;
            due = count == streams_.size() || queue_.size() > max_queued_packets ||
                  (setup_.max_interleave_delta_us > 0 && oldest != INT64_MIN &&
                   newest - oldest > setup_.max_interleave_delta_us);
        }
        if (!due)
            return 0;
        queued_packet q = std::move(queue_.front());
        queue_.pop_front();
        q.pkt.data = q.data.data();
        int ret = write_one(q.pkt);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int container_writer::flush()
{
    if (state_ != state_open)
        return AVERROR(EINVAL);
    int ret = write_due(true);
    if (ret >= 0)
        ret = drain();
    avio_flush(setup_.io);
    if (ret >= 0 && setup_.io->error < 0)
        ret = setup_.io->error;
    return ret < 0 ? ret : 0;
}

int container_writer::close()
{
    if (state_ != state_open) {
        queue_.clear();
        return 0;
    }
    int ret = write_due(true);
    int ret2 = write_trailer();
    avio_flush(setup_.io);
    state_ = state_closed;
    queue_.clear();
    if (ret < 0)
        return ret;
    if (ret2 < 0)
        return ret2;
    return setup_.io->error < 0 ? setup_.io->error : 0;
}

void container_writer::write_bytes(const uint8_t* data, size_t size)
{
    avio_write(setup_.io, data, int(size));
    bytes_written_ += int64_t(size);
}
