/*
 * Pins down how a packet's reference-counted block and its own fields behave. A block keeps
 * capacity apart from size: growth goes through a replaceable allocation function, while a smaller
 * request only lowers the size. Copying a packet shares the block but duplicates the fields, so a
 * write to the bytes shows in every copy and a changed field does not.
 */
#include "core/block_alloc.h"
#include "core/shared_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

void* failing_alloc(size_t) { return nullptr; }

// Replaces the allocation function for one scope and puts the previous one back on exit, even when
// an ASSERT leaves the test early, so later tests can allocate again.
struct failing_allocator {
    failing_allocator() { previous = set_block_alloc(failing_alloc); }
    ~failing_allocator() { set_block_alloc(previous); }
    block_alloc_fn previous;
};

} // namespace

TEST(shared_buffer, new_packet_is_empty_and_zeroed)
{
    orla::shared_buffer p;
    ASSERT_TRUE(p.buf);
    EXPECT_EQ(p.buf->data, nullptr);
    EXPECT_EQ(p.buf->capacity, 0u);
    EXPECT_EQ(p.buf->size, 0u);
    EXPECT_EQ(p.channel, 0);
    EXPECT_EQ(p.type, 0u);
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.pts, 0);
    for (uint32_t w : p.aux)
        EXPECT_EQ(w, 0u);
}

TEST(shared_buffer, reserve_grows_exactly_and_shrinks_without_reallocating)
{
    orla::buffer b;
    // Reserving nothing succeeds without a block, so null data with size 0 is a valid state and
    // not a failure.
    ASSERT_TRUE(b.reserve(0));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);

    ASSERT_TRUE(b.reserve(10240));
    EXPECT_EQ(b.capacity, 10240u);
    uint8_t* block = b.data;
    memset(block, 0x5a, 10240);
    ASSERT_TRUE(b.reserve(100));
    EXPECT_EQ(b.capacity, 10240u);
    EXPECT_EQ(b.size, 100u);
    EXPECT_EQ(b.data, block);
    // Bytes beyond size stay in the block after a shrink.
    EXPECT_EQ(b.data[5000], 0x5a);

    // Growth keeps the bytes in use.
    ASSERT_TRUE(b.reserve(20000));
    // Capacity is the requested 20000, not rounded up. Byte 99 is the last of the 100 in use
    // before the growth.
    EXPECT_EQ(b.capacity, 20000u);
    EXPECT_EQ(b.data[99], 0x5a);
}

TEST(shared_buffer, failed_growth_keeps_block_and_refuses_copy)
{
    orla::buffer b;
    const char text[] = "0123456789";
    ASSERT_TRUE(b.assign(text, 10));
    uint8_t* block = b.data;
    {
        failing_allocator fail;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(b.reserve(4096));
        // assign() reports the same reserve failure, hence two identical lines in the output.
        EXPECT_FALSE(b.assign(std::string(5000, 'x').data(), 5000));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "buffer::reserve malloc return 0\nbuffer::reserve malloc return 0\n");
        // Old block, capacity and size unchanged: nothing written past 10 bytes.
        EXPECT_EQ(b.data, block);
        EXPECT_EQ(b.capacity, 10u);
        EXPECT_EQ(b.size, 10u);
        EXPECT_EQ(memcmp(b.data, text, 10), 0);
        // A shrink needs no allocation and still succeeds.
        EXPECT_TRUE(b.reserve(4));
    }
}

TEST(shared_buffer, copies_share_bytes_but_own_metadata)
{
    orla::shared_buffer a;
    ASSERT_TRUE(a.buf->assign("abc", 3));
    a.kind = 1;
    a.aux[7] = 100;

    orla::shared_buffer b = a;
    EXPECT_EQ(a.buf.use_count(), 2);
    b.kind = 2;
    b.aux[7] = 101;
    b.buf->data[0] = 'X';
    EXPECT_EQ(a.kind, 1);
    EXPECT_EQ(a.aux[7], 100u);
    EXPECT_EQ(a.buf->data[0], 'X');

    orla::shared_buffer c;
    // c already owns an empty buffer of its own; assignment swaps that for the shared one, raising
    // the count from 2 to 3.
    c = b;
    EXPECT_EQ(c.buf.get(), a.buf.get());
    EXPECT_EQ(c.kind, 2);
    EXPECT_EQ(a.buf.use_count(), 3);
}
