/*
 * Cuts each stream's bytes into an init unit and moof+mdat fragments and passes both to
 * on_fmp4_data. The first write after a reset is taken whole as the init segment; later writes go
 * into the stream's ring, where a fragment stays until its last byte has come. The resets put a
 * stream back to awaiting its init segment.
 */
#include "outputs/fmp4_splitter.h"

#include <cstring>
#include <vector>

#include "core/byte_ring.h"
#include "outputs/output_carriers.h"

namespace {

constexpr int stream_count = 16;
constexpr unsigned ring_limit = 0x800000;

struct fmp4_split_state {
    circular_buffer ring{circular_buffer::default_capacity};
    bool init_taken = false;
    std::vector<uint8_t> init_segment;
};

fmp4_split_state* states()
{
    // Built at the first call and never freed, so the returned pointer holds until the program
    // ends.
    static fmp4_split_state* all = [] {
        auto* s = new fmp4_split_state[stream_count];
        for (int i = 0; i < stream_count; ++i)
            s[i].ring.reset();
        return s;
    }();
    return all;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void reset_state(fmp4_split_state& s)
{
    s.init_taken = false;
    s.init_segment.clear();
    s.ring.reset();
}

} // namespace

int fmp4_splitter_write(int stream, const uint8_t* data, int length)
{
    if (stream < 0 || stream >= stream_count || !data || length <= 0)
        return 0;
    fmp4_split_state& s = states()[stream];
    if (!s.init_taken) {
        // The caller has to pass the whole init segment in one call: it is neither parsed nor
        // joined with later bytes.
        s.init_segment.assign(data, data + length);
        s.init_taken = true;
        on_fmp4_data(stream, s.init_segment.data(), int(s.init_segment.size()), fmp4_unit_init);
        return 0;
    }
    // A backlog above 8 MiB is dropped whole before the new bytes go in. The init segment stays
    // taken, so what follows is still cut as fragments.
    if (s.ring.size() > ring_limit)
        s.ring.reset();
    if (s.ring.write(data, size_t(length)) != 0) {
        s.ring.double_buffer();
        s.ring.write(data, size_t(length));
    }
    std::vector<uint8_t> bytes;
    while (s.ring.size() > 8) {
        uint8_t head[8];
        s.ring.peek(head, sizeof head);
        if (memcmp(head + 4, "moof", 4) != 0) {
            s.ring.skip(8);
            continue;
        }
        const uint64_t moof = be32(head);
        // The 8 bytes after the moof are the next box's header, whose size tells where the
        // fragment ends. Peeking leaves everything in the ring, so the next call starts at the
        // same moof.
        if (s.ring.size() < moof + 8)
            break;
        bytes.resize(size_t(moof + 8));
        s.ring.peek(bytes.data(), bytes.size());
        if (memcmp(bytes.data() + moof + 4, "mdat", 4) != 0) {
            s.ring.skip(size_t(moof + 8));
            continue;
        }
        // With a moof of 100 bytes and an mdat of 5000, 108 bytes are needed to get here and 5100
        // to cut the fragment.
        const uint64_t whole = moof + be32(bytes.data() + moof);
        if (s.ring.size() < whole)
            break;
        if (whole < moof + 8) {
            // An mdat size below its own header: nothing sensible to cut; drop both headers.
            s.ring.skip(size_t(moof + 8));
            continue;
        }
        bytes.resize(size_t(whole));
        s.ring.read(bytes.data(), bytes.size());
        on_fmp4_data(stream, bytes.data(), int(bytes.size()), fmp4_unit_fragment);
    }
    return 0;
}

void fmp4_splitter_reset_one(int stream)
{
    if (stream >= 0 && stream < stream_count)
        reset_state(states()[stream]);
}

void fmp4_splitter_reset_all()
{
    for (int i = 0; i < stream_count; ++i)
        reset_state(states()[i]);
}

void fmp4_splitter_reset_group(int group)
{
    if (group < 0 || group > 3)
        return;
    // Group 2 is streams 8 to 11.
    for (int i = 0; i < 4; ++i)
        reset_state(states()[4 * group + i]);
}
