/*
 * Turns input format changes into fixed-size reports and carries them over a process-wide datagram
 * socket pair. A change is converted to a report, encoded to bytes and sent on the write end; the
 * reader takes it from the read end and parses it back. The pair has to be made first, since
 * reports sent before that are dropped. One mutex guards both descriptors.
 */
#include "platform/device/receiver_reports.h"

#include "platform/mpp/mpp_control.h"

#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::mutex report_mutex;
int read_end = -1;
int write_end = -1;

void put_word(uint8_t* p, uint32_t v)
{
    // Shifting fixes the byte order as little-endian whatever the host's order is.
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_word(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

receiver_report report_of(int group, const mpp_input_format& f)
{
    receiver_report r;
    r.index = 3 - group;
    // Without a signal only the index is set; the zero width tells the reader there is no picture.
    if (!f.signal)
        return r;
    r.width = int32_t(f.width);
    // An interlaced receiver reports a field's height and the field rate.
    r.height = int32_t(f.interlaced ? f.height / 2 : f.height);
    // Interlaced 1920x1080 at 30 frames becomes height 540 and rate 60.
    r.rate = f.interlaced ? f.frame_rate * 2 : f.frame_rate;
    r.interlaced = f.interlaced ? 1 : 0;
    r.audio_rate = 48000;
    return r;
}

} // namespace

void encode_receiver_report(const receiver_report& r, uint8_t out[receiver_report_bytes])
{
    put_word(out, receiver_report_bytes); // nlmsg_len
    for (size_t i = 4; i < receiver_report_header_bytes; ++i)
        out[i] = 0;
    const uint32_t words[7] = {uint32_t(r.index), uint32_t(r.width), uint32_t(r.height), r.rate,
                               uint32_t(r.interlaced), uint32_t(r.unused), uint32_t(r.audio_rate)};
    for (int i = 0; i < 7; ++i)
        put_word(out + receiver_report_header_bytes + 4 * i, words[i]);
}

bool parse_receiver_report(const uint8_t* data, size_t len, receiver_report& out)
{
    // Extra bytes are ignored and the header is not checked; on false, out is untouched.
    if (!data || len < receiver_report_bytes)
        return false;
    const uint8_t* p = data + receiver_report_header_bytes;
    out.index = int32_t(get_word(p));
    out.width = int32_t(get_word(p + 4));
    out.height = int32_t(get_word(p + 8));
    out.rate = get_word(p + 12);
    out.interlaced = int32_t(get_word(p + 16));
    out.unused = int32_t(get_word(p + 20));
    out.audio_rate = int32_t(get_word(p + 24));
    return true;
}

void send_receiver_report(const receiver_report& r)
{
    uint8_t bytes[receiver_report_bytes];
    encode_receiver_report(r, bytes);
    std::lock_guard<std::mutex> guard(report_mutex);
    // MSG_DONTWAIT drops the report when the queue is full instead of blocking with the mutex
    // held.
    if (write_end >= 0)
        (void)send(write_end, bytes, sizeof bytes, MSG_DONTWAIT);
}

int made_receiver_report_socket()
{
    std::lock_guard<std::mutex> guard(report_mutex);
    return read_end;
}

int make_receiver_report_socket(bool* made)
{
    std::lock_guard<std::mutex> guard(report_mutex);
    *made = false;
    if (read_end >= 0)
        return read_end;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    read_end = pair[0];
    write_end = pair[1];
    *made = true;
    return read_end;
}

void report_input_change(int group, const mpp_input_format& format)
{
    send_receiver_report(report_of(group, format));
}
