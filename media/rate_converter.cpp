/*
 * Resamples 16-bit audio by repeating or dropping samples. phase gains input_rate for each sample
 * written and gives up step for each one read, so 8000 to 16000 writes every sample twice. The
 * held sample and the phase are stored back at the end of a call, which lets consecutive blocks
 * join without a jump. A nudge alters step alone and is felt from the next conversion on.
 */
#include "media/rate_converter.h"

void rate_converter_init(rate_converter& c, uint32_t input_rate, uint32_t output_rate)
{
    if (input_rate == 0)
        input_rate = 48000;
    if (output_rate == 0)
        output_rate = 48000;
    c.input_rate = input_rate;
    c.step = output_rate;
    c.base_rate = output_rate;
    c.phase = output_rate;
    c.last_sample = 0;
}

int rate_converter_convert(rate_converter& c, const int16_t* in, int count, int16_t* out, int room)
{
    const uint32_t s = c.step;
    const uint32_t i = c.input_rate;
    uint32_t p = c.phase;
    int16_t last = int16_t(uint16_t(c.last_sample.load()));
    int used = 0;
    int written = 0;
    while (true) {
        if (p >= s && used < count) {
            last = in[used++];
            p -= s;
        } else if (used >= count || written >= room) {
            break;
        } else {
            out[written++] = last;
            p += i;
        }
    }
    c.phase = p;
    c.last_sample = uint32_t(uint16_t(last));
    return written;
}

void rate_converter_nudge(rate_converter& c, int kind)
{
    const uint32_t base = c.base_rate;
    const uint32_t amount = base == 8000 ? 2 : 100;
    if (kind == nudge_base)
        c.step = base;
    else if (kind == nudge_slower)
        c.step = base - amount;
    else if (kind == nudge_faster)
        c.step = base + amount;
}

uint32_t rate_converter_base_rate(const rate_converter& c) { return c.base_rate; }
uint32_t rate_converter_step(const rate_converter& c) { return c.step; }
