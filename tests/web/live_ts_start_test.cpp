// Where a new reader of a live TS stream starts: at the tables in front of the last
// key picture, with everything after them, across chunk boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/live_ts_start.h"

namespace {

using bytes = std::vector<uint8_t>;

// One TS packet by letter: T the PAT, M the PMT, S the SDT, K a key picture's first
// packet, P another picture's first packet, A an audio PES start, c a continuation
// of a video PES. The byte after the header tells the packets apart.
bytes packet(char kind, uint8_t serial)
{
    bytes p(188, 0xFF);
    p[0] = 0x47;
    p[3] = 0x10;
    size_t at = 4;
    auto pid = [&](int id, bool start) {
        p[1] = uint8_t((start ? 0x40 : 0) | (id >> 8));
        p[2] = uint8_t(id);
    };
    auto pes = [&](uint8_t stream_id) {
        p[at] = 0;
        p[at + 1] = 0;
        p[at + 2] = 1;
        p[at + 3] = stream_id;
        at += 4;
    };
    switch (kind) {
    case 'T': pid(0, true); p[at++] = 0; p[at++] = 0x00; break;
    case 'M': pid(0x1000, true); p[at++] = 0; p[at++] = 0x02; break;
    case 'S': pid(0x11, true); p[at++] = 0; p[at++] = 0x42; break;
    case 'K':
        pid(0x100, true);
        p[3] = 0x30; // adaptation field with random_access_indicator
        p[4] = 1;
        p[5] = 0x40;
        at = 6;
        pes(0xE0);
        break;
    case 'P': pid(0x100, true); pes(0xE0); break;
    case 'A': pid(0x101, true); pes(0xC0); break;
    default: pid(0x100, false); break;
    }
    p[at] = serial;
    return p;
}

// The packets of a text of letters, each with its position as serial; '|' ends a
// chunk.
struct stream_text {
    std::vector<bytes> chunks;
    std::vector<bytes> packets;
};

stream_text build(const std::string& text)
{
    stream_text out;
    out.chunks.emplace_back();
    for (char c : text) {
        if (c == '|') {
            out.chunks.emplace_back();
            continue;
        }
        bytes p = packet(c, uint8_t(out.packets.size()));
        out.packets.push_back(p);
        out.chunks.back().insert(out.chunks.back().end(), p.begin(), p.end());
    }
    return out;
}

bytes packets_from(const stream_text& s, size_t first)
{
    bytes out;
    for (size_t i = first; i < s.packets.size(); ++i)
        out.insert(out.end(), s.packets[i].begin(), s.packets[i].end());
    return out;
}

TEST(live_ts_start, starts_at_the_tables_in_front_of_the_last_key_picture)
{
    const size_t none = size_t(-1);
    struct case_ {
        const char* text;
        bool audio_only;
        size_t from;  // the packet the start begins at, none when there is none yet
    } cases[] = {
        {"PccAcPc", false, none},           // joined mid-group, no tables yet
        {"TMPcc", false, none},             // tables in front of a picture that needs others
        {"TMKccAPc", false, 0},
        {"cPcTMKcAcPc", false, 3},
        {"TMKccTMKcc", false, 5},           // the newer group
        {"TMKccTMPccAc", false, 0},         // tables sent on time do not start a group
        {"PcTMAKcc", false, 2},             // audio between the tables and the key picture
        {"TMK|cc|TM|Kc", false, 5},         // across chunks
        {"TM|KcPc|Pc", false, 0},
        {"cSTMKcc", false, 1},              // with the SDT sent right before the tables
        {"SAcTMKc", false, 3},
        {"AcTMAcA", true, 2},               // no video: the last tables
        {"AcTMAcTMA", true, 6},
    };
    for (const auto& c : cases) {
        const stream_text s = build(c.text);
        live_ts_start start;
        for (const bytes& chunk : s.chunks)
            start.feed(chunk.data(), chunk.size(), c.audio_only);
        if (c.from == none)
            EXPECT_TRUE(start.start().empty()) << c.text;
        else
            EXPECT_TRUE(start.start() == packets_from(s, c.from)) << c.text << ": " << start.start().size() / 188;
    }
}

TEST(live_ts_start, a_group_longer_than_the_bound_is_let_go_until_the_next_key_picture)
{
    live_ts_start start;
    const stream_text head = build("TMK");
    start.feed(head.chunks[0].data(), head.chunks[0].size(), false);
    const bytes c = packet('c', 1);
    for (size_t held = 3 * 188; held + 188 <= live_ts_start::max_held; held += 188)
        start.feed(c.data(), c.size(), false);
    EXPECT_EQ(start.start().size() / 188, live_ts_start::max_held / 188);
    start.feed(c.data(), c.size(), false);
    EXPECT_TRUE(start.start().empty());
    // Tables in front of a picture that needs others do not start it again.
    const stream_text other = build("TMPc");
    start.feed(other.chunks[0].data(), other.chunks[0].size(), false);
    EXPECT_TRUE(start.start().empty());
    const stream_text next = build("TMKc");
    start.feed(next.chunks[0].data(), next.chunks[0].size(), false);
    EXPECT_TRUE(start.start() == next.chunks[0]);

    start.reset();
    EXPECT_TRUE(start.start().empty());
}

} // namespace
