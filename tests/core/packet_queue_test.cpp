/*
 * Checks a first-in, first-out queue of shared packets: what an empty queue hands back, the order
 * of packets, how long their bytes live, and pushes from several threads at once. pop() returns a
 * flag with a packet, and the flag decides whether the packet counts, since a failed pop still
 * yields one with a usable empty buffer. The queue keeps its own reference to each buffer, so the
 * bytes outlive the producer's copy.
 */
#include "core/packet_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(packet_queue, pop_on_empty_gives_empty_packet)
{
    packet_queue q;
    auto [ok, item] = q.pop();
    EXPECT_FALSE(ok);
    EXPECT_EQ(item.buf->size, 0u);
    EXPECT_EQ(item.kind, 0);
    EXPECT_EQ(item.pts, 0);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.size(), 0u);
}

TEST(packet_queue, fifo_order_and_clear)
{
    packet_queue q;
    for (int i = 0; i < 5; ++i) {
        orla::shared_buffer p;
        p.pts = i;
        q.push(p);
    }
    EXPECT_EQ(q.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        auto [ok, item] = q.pop();
        ASSERT_TRUE(ok);
        EXPECT_EQ(item.pts, i);
    }
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.pop().first);
}

TEST(packet_queue, packet_on_two_queues_lives_until_both_release)
{
    auto q1 = std::make_unique<packet_queue>();
    auto q2 = std::make_unique<packet_queue>();
    std::weak_ptr<orla::buffer> watch;
    {
        orla::shared_buffer p;
        ASSERT_TRUE(p.buf->assign("frame", 5));
        watch = p.buf;
        q1->push(p);
        q2->push(p);
    }
    // p has gone out of scope, so the two owners counted are the copies inside q1 and q2; a weak
    // pointer adds none.
    EXPECT_EQ(watch.use_count(), 2);
    auto popped = q1->pop();
    q1.reset();
    EXPECT_FALSE(watch.expired());
    q2.reset();
    EXPECT_FALSE(watch.expired());   // still held by the popped copy
    EXPECT_EQ(popped.second.buf->data[0], 'f');
    popped = {false, orla::shared_buffer()};
    EXPECT_TRUE(watch.expired());
}

TEST(packet_queue, concurrent_producers_keep_their_own_order)
{
    packet_queue q;
    const int per_thread = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&q, t] {
            for (int i = 0; i < per_thread; ++i) {
                orla::shared_buffer p;
                p.channel = t;
                p.pts = i;
                q.push(p);
            }
        });
    }
    // Starting at -1 lets the first pts of 0 pass the strictly-greater check.
    std::vector<int64_t> last(4, -1);
    int taken = 0;
    // The loop ends by count, 4 * 2000 = 8000 packets, because an empty queue may only mean that
    // the producers are behind.
    while (taken < 4 * per_thread) {
        auto [ok, item] = q.pop();
        if (!ok) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_GT(item.pts, last[item.channel]);
        last[item.channel] = item.pts;
        ++taken;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(q.empty());
}
