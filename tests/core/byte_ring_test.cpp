/*
 * Exercises a growable byte ring through its write, read, peek, skip and doubling calls. Most data
 * are counting byte runs, so a value tells its place in the stream and a loss or reordering shows.
 * Allocation goes through a replaceable function; two tests swap in a failing one and then put the
 * previous one back. Messages on standard output are captured and compared word for word.
 */
#include "core/block_alloc.h"
#include "core/byte_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

std::vector<uint8_t> counting(size_t n, uint8_t start = 0)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

void* failing_alloc(size_t) { return nullptr; }

} // namespace

TEST(byte_ring, one_byte_always_stays_free)
{
    circular_buffer ring;
    std::vector<uint8_t> big(131072);
    // A block of 131072 holds at most 131071 bytes; a write that does not fit stores nothing
    // rather than a part.
    EXPECT_EQ(ring.write(big.data(), 131072), -1);
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.write(big.data(), 131071), 0);
    EXPECT_EQ(ring.size(), 131071u);
    uint8_t one = 1;
    EXPECT_EQ(ring.write(&one, 1), -1);
    ring.reset();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.capacity(), 131072u);
}

TEST(byte_ring, reads_are_all_or_nothing)
{
    circular_buffer ring(16);
    auto in = counting(10);
    ASSERT_EQ(ring.write(in.data(), 10), 0);
    // The 0xee filler shows that a refused read or peek leaves the output alone. Of the ten bytes,
    // the later read takes 0 to 3, skip drops 4 and 5, and the last read gets 6 to 9.
    std::vector<uint8_t> out(11, 0xee);
    EXPECT_EQ(ring.read(out.data(), 11), -1);
    EXPECT_EQ(ring.peek(out.data(), 11), -1);
    EXPECT_EQ(ring.skip(11), -1);
    EXPECT_EQ(ring.size(), 10u);
    EXPECT_EQ(out[0], 0xee);

    EXPECT_EQ(ring.peek(out.data(), 4), 0);
    std::vector<uint8_t> again(4);
    EXPECT_EQ(ring.peek(again.data(), 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), again);
    EXPECT_EQ(ring.read(again.data(), 4), 0);
    EXPECT_EQ(again, (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(ring.skip(2), 0);
    EXPECT_EQ(ring.read(out.data(), 4), 0);   // exactly what is stored
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{6, 7, 8, 9}));
    EXPECT_EQ(ring.size(), 0u);
}

TEST(byte_ring, zero_length_operations_on_empty_ring)
{
    circular_buffer ring(8);
    // A null pointer is accepted when the length is 0.
    EXPECT_EQ(ring.read(nullptr, 0), 0);
    EXPECT_EQ(ring.peek(nullptr, 0), 0);
    EXPECT_EQ(ring.skip(0), 0);
    EXPECT_EQ(ring.write(nullptr, 0), 0);
    EXPECT_EQ(ring.size(), 0u);
}

// Writes and reads in runs of varying length across the end of a small block:
// every byte comes back in order, including the write whose length equals the tail.
TEST(byte_ring, wrapping_keeps_order)
{
    circular_buffer ring(16);
    struct step { size_t write, read; };
    // The first two writes add up to 16, so the second ends exactly at the end of the block. The
    // write of 12 then joins 3 waiting bytes and fills the ring to its limit of 15.
    const step steps[] = {{10, 10}, {6, 3}, {12, 15}, {15, 0}, {0, 15}, {7, 7}, {15, 15}};
    uint8_t next_in = 0, next_out = 0;
    for (const auto& s : steps) {
        auto in = counting(s.write, next_in);
        ASSERT_EQ(ring.write(in.data(), s.write), 0) << "write " << s.write;
        next_in = static_cast<uint8_t>(next_in + s.write);
        std::vector<uint8_t> out(s.read);
        ASSERT_EQ(ring.read(out.data(), s.read), 0) << "read " << s.read;
        EXPECT_EQ(out, counting(s.read, next_out));
        next_out = static_cast<uint8_t>(next_out + s.read);
    }
    EXPECT_EQ(ring.size(), 0u);
}

TEST(byte_ring, doubling_a_wrapped_ring_keeps_order_and_accepts_the_refused_write)
{
    circular_buffer ring(16);
    auto first = counting(12);
    ASSERT_EQ(ring.write(first.data(), 12), 0);
    ASSERT_EQ(ring.skip(8), 0);
    auto second = counting(10, 12);
    ASSERT_EQ(ring.write(second.data(), 10), 0);   // wraps: 14 stored
    auto third = counting(5, 22);
    // 14 stored plus 5 would exceed the limit of 15. After doubling the limit is 31, and the 19
    // bytes read start at 8 because 0 to 7 were skipped.
    ASSERT_EQ(ring.write(third.data(), 5), -1);
    ring.double_buffer();
    EXPECT_EQ(ring.capacity(), 32u);
    ASSERT_EQ(ring.write(third.data(), 5), 0);
    std::vector<uint8_t> out(19);
    ASSERT_EQ(ring.read(out.data(), 19), 0);
    EXPECT_EQ(out, counting(19, 8));
}

TEST(byte_ring, failed_doubling_keeps_content)
{
    circular_buffer ring(16);
    auto in = counting(15);
    ASSERT_EQ(ring.write(in.data(), 15), 0);
    // The swap comes after the ring has its block, so only the doubling fails. The hook reaches
    // beyond this ring and has to be restored.
    block_alloc_fn previous = set_block_alloc(failing_alloc);
    testing::internal::CaptureStdout();
    ring.double_buffer();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "circular_buffer::double_buffer malloc return 0\n");
    set_block_alloc(previous);
    EXPECT_EQ(ring.capacity(), 16u);
    std::vector<uint8_t> out(15);
    ASSERT_EQ(ring.read(out.data(), 15), 0);
    EXPECT_EQ(out, in);
}

TEST(byte_ring, ring_without_block_refuses_use)
{
    // Both constructors run under the failing allocator, each with its own message. Restoring it
    // does not give the rings a block, so they go on refusing.
    block_alloc_fn previous = set_block_alloc(failing_alloc);
    testing::internal::CaptureStdout();
    circular_buffer ring;
    circular_buffer sized(64);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "circular_buffer::circular_buffer malloc return 0\n"
              "circular_buffer::circular_buffer(size_t) malloc return 0\n");
    set_block_alloc(previous);
    uint8_t byte = 7;
    EXPECT_EQ(ring.write(&byte, 1), -1);
    EXPECT_EQ(sized.read(&byte, 1), -1);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(byte_ring, large_doubling_announces_itself)
{
    circular_buffer ring(0x800000);
    testing::internal::CaptureStdout();
    ring.double_buffer();
    // Twice 8 MiB is 16384 Kbytes. The small ring's failed doubling above prints no such line, so
    // the notice depends on size.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "circular_buffer::double_buffer try malloc 16384 Kbytes\n");
    EXPECT_EQ(ring.capacity(), 0x1000000u);
}
