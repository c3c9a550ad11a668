/*
 * Keeps bytes in one heap block used as a ring: read_pos_ marks the oldest byte, write_pos_ the
 * next free one, and size_ counts what is stored. Writing advances the tail, while read, peek and
 * skip share take at the head. A refused call changes nothing, and doubling moves the content to
 * offset 0 of a larger block.
 */
#include "core/byte_ring.h"

#include "core/block_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using lock_guard = std::lock_guard<std::recursive_mutex>;

circular_buffer::circular_buffer()
{
    allocate(default_capacity, "circular_buffer::circular_buffer malloc return 0");
}

circular_buffer::circular_buffer(size_t capacity)
{
    if (capacity == 0 || capacity > UINT32_MAX)
        capacity = default_capacity;
    allocate(static_cast<uint32_t>(capacity), "circular_buffer::circular_buffer(size_t) malloc return 0");
}

circular_buffer::~circular_buffer()
{
    free(data_);
}

void circular_buffer::allocate(uint32_t capacity, const char* failure_message)
{
    data_ = static_cast<uint8_t*>(block_alloc(capacity));
    if (!data_) {
        puts(failure_message);
        // A ring without a block holds nothing: every write is refused, and
        // reads find nothing stored.
        capacity_ = 0;
        return;
    }
    capacity_ = capacity;
}

int circular_buffer::write(const void* src, size_t len)
{
    lock_guard lock(mutex_);
    // Compared before len is narrowed to 32 bits. In a ring of 8 holding 3, a run of 4 fits and
    // one of 5 is refused. Without a block both sides are 0, so even an empty write returns -1.
    if (len >= static_cast<size_t>(capacity_ - size_))
        return -1;
    if (len == 0)
        return 0;
    auto* bytes = static_cast<const uint8_t*>(src);
    uint32_t n = static_cast<uint32_t>(len);
    uint32_t tail = capacity_ - write_pos_;
    // A run that exactly reaches the end takes the else branch, so write_pos_ wraps to 0 and stays
    // below capacity_. With capacity 8 and write_pos_ 6, 5 bytes split into 2 at the end and 3 at
    // the front, leaving write_pos_ at 3.
    if (n < tail) {
        memcpy(data_ + write_pos_, bytes, n);
        write_pos_ += n;
    } else {
        memcpy(data_ + write_pos_, bytes, tail);
        memcpy(data_, bytes + tail, n - tail);
        write_pos_ = write_pos_ + n - capacity_;
    }
    size_ += n;
    return 0;
}

int circular_buffer::take(void* dst, size_t len, bool consume)
{
    lock_guard lock(mutex_);
    if (len > size_)
        return -1;
    if (len == 0)
        return 0;
    uint32_t n = static_cast<uint32_t>(len);
    auto* out = static_cast<uint8_t*>(dst);
    uint32_t new_read_pos;
    uint32_t first = capacity_ - read_pos_;
    if (n < first) {
        if (out)
            memcpy(out, data_ + read_pos_, n);
        new_read_pos = read_pos_ + n;
    } else {
        if (out) {
            memcpy(out, data_ + read_pos_, first);
            memcpy(out + first, data_, n - first);
        }
        new_read_pos = read_pos_ + n - capacity_;
    }
    if (consume) {
        read_pos_ = new_read_pos;
        size_ -= n;
    }
    return 0;
}

int circular_buffer::read(void* dst, size_t len) { return take(dst, len, true); }
int circular_buffer::peek(void* dst, size_t len) { return take(dst, len, false); }
int circular_buffer::skip(size_t len) { return take(nullptr, len, true); }

void circular_buffer::reset()
{
    lock_guard lock(mutex_);
    read_pos_ = write_pos_ = size_ = 0;
}

unsigned circular_buffer::size()
{
    lock_guard lock(mutex_);
    return size_;
}

unsigned circular_buffer::capacity()
{
    lock_guard lock(mutex_);
    return capacity_;
}

void circular_buffer::double_buffer()
{
    // The mutex must be recursive, because take locks it again below.
    lock_guard lock(mutex_);
    if (capacity_ == 0 || capacity_ > UINT32_MAX / 2) {
        puts("circular_buffer::double_buffer malloc return 0");
        return;
    }
    uint32_t new_capacity = 2 * capacity_;
    if (new_capacity > 0xA00000)
        printf("circular_buffer::double_buffer try malloc %d Kbytes\n", static_cast<int>(new_capacity / 1024));
    auto* block = static_cast<uint8_t*>(block_alloc(new_capacity));
    if (!block) {
        puts("circular_buffer::double_buffer malloc return 0");
        return;
    }
    uint32_t stored = size_;
    // Joins the wrapped halves in order at the start of the new block, so the old block must live
    // until this is done.
    take(block, stored, false);
    free(data_);
    data_ = block;
    capacity_ = new_capacity;
    read_pos_ = 0;
    write_pos_ = stored;
}
