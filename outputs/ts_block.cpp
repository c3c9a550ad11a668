/*
 * Allocates, resizes and queues the blocks that carry media data. Each block holds its own release
 * callback and block_Release goes through it, so heap blocks and blocks over caller memory share
 * one interface; block_Realloc compares the same callback to learn whether it may resize in place.
 * A FIFO links blocks through p_next and owns them until block_FifoGet hands them out, and its
 * callers must serialise their access.
 */
#include "outputs/ts_block.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t align = 32;
constexpr size_t head_room = 32;
constexpr size_t extra_room = 96;  // head room plus at least 32 bytes of tail room and alignment
constexpr size_t max_tail_slack = 2048; // more room than this after the data: copy into a smaller block

void release_heap(block_t* block)
{
    // Every pointer must stay inside the block's own area.
    assert(block->p_start >= reinterpret_cast<uint8_t*>(block + 1));
    assert(block->p_buffer >= block->p_start);
    assert(block->p_buffer + block->i_buffer <= block->p_start + block->i_size);
    block->~block_t();
    free(block);
}

void release_caller_memory(block_t* block)
{
    fprintf(stderr, "block %p has no release callback! This is a bug!\n", static_cast<void*>(block));
    abort();
}

} // namespace

block_t* block_Alloc(size_t size)
{
    // Alignment is counted apart from extra_room, because rounding the area up can use as many as
    // 31 bytes.
    const size_t overhead = sizeof(block_t) + align + extra_room;
    if (size > SIZE_MAX - overhead)
        return nullptr;
    void* raw = malloc(overhead + size);
    if (!raw)
        return nullptr;
    block_t* block = new (raw) block_t;
    uintptr_t area = reinterpret_cast<uintptr_t>(block + 1);
    area = (area + align - 1) & ~uintptr_t(align - 1);
    block->p_start = reinterpret_cast<uint8_t*>(area);
    block->i_size = size + extra_room;
    block->p_buffer = block->p_start + head_room;
    block->i_buffer = size;
    block->pf_release = release_heap;
    return block;
}

void block_Release(block_t* block)
{
    if (block)
        block->pf_release(block);
}

void block_Init(block_t* block, void* buffer, size_t size)
{
    *block = block_t();
    block->p_start = block->p_buffer = static_cast<uint8_t*>(buffer);
    block->i_size = block->i_buffer = size;
    block->pf_release = release_caller_memory;
}

void block_ChainRelease(block_t* chain)
{
    while (chain) {
        // The link is read first, since the release may free the block.
        block_t* next = chain->p_next;
        block_Release(chain);
        chain = next;
    }
}

block_t* block_Realloc(block_t* block, ptrdiff_t prebody, size_t body)
{
    // After the drop, body counts from the new start: with 100 bytes, prebody -20 and body 50 keep
    // bytes 20 to 69.
    if (prebody < 0) {
        assert(block->i_buffer >= size_t(-prebody) && "p_block->i_buffer >= (size_t)-i_prebody");
        block->p_buffer += -prebody;
        block->i_buffer -= size_t(-prebody);
        prebody = 0;
    }
    const size_t front = size_t(prebody);
    if (front == 0 && body == 0) {
        block_Release(block);
        return nullptr;
    }
    const size_t wanted = front + body;
    const bool heap = block->pf_release == release_heap;
    if (heap && block->i_buffer == 0 && wanted <= block->i_size) {
        // No old data to keep: centre the new data in the area.
        block->p_buffer = block->p_start + (block->i_size - wanted) / 2;
        block->i_buffer = wanted;
        return block;
    }
    const size_t head = size_t(block->p_buffer - block->p_start);
    // A block from block_Alloc(100) has 196 bytes of area and 32 in front. Prebody 4 with body 100
    // fits in place (28 + 104 = 132, slack 64); prebody 40 exceeds the 32 and is copied.
    if (heap && head >= front && head - front + wanted <= block->i_size &&
        block->i_size - (head - front + wanted) <= max_tail_slack) {
        block->p_buffer -= front;
        block->i_buffer = wanted;
        return block;
    }
    block_t* fresh = block_Alloc(wanted);
    if (!fresh) {
        block_Release(block);
        return nullptr;
    }
    fresh->i_flags = block->i_flags;
    fresh->i_pts = block->i_pts;
    fresh->i_dts = block->i_dts;
    fresh->i_length = block->i_length;
    // When body is larger than the old data, only the old bytes are copied and the rest stays
    // uninitialised.
    size_t keep = body < block->i_buffer ? body : block->i_buffer;
    if (keep)
        memcpy(fresh->p_buffer + front, block->p_buffer, keep);
    block_Release(block);
    return fresh;
}

ts_block_fifo* block_FifoNew() { return new (std::nothrow) ts_block_fifo; }

void block_FifoRelease(ts_block_fifo* fifo)
{
    if (!fifo)
        return;
    block_FifoEmpty(fifo);
    delete fifo;
}

void block_FifoEmpty(ts_block_fifo* fifo)
{
    block_ChainRelease(fifo->p_first);
    fifo->p_first = nullptr;
    fifo->pp_last = &fifo->p_first;
    fifo->i_depth = 0;
    fifo->i_size = 0;
}

void block_FifoPut(ts_block_fifo* fifo, block_t* chain)
{
    while (chain) {
        block_t* next = chain->p_next;
        chain->p_next = nullptr;
        *fifo->pp_last = chain;
        // pp_last addresses the link that the next block goes into, p_first itself when the FIFO
        // is empty, so appending needs no special case.
        fifo->pp_last = &chain->p_next;
        ++fifo->i_depth;
        fifo->i_size += chain->i_buffer;
        chain = next;
    }
}

block_t* block_FifoGet(ts_block_fifo* fifo)
{
    block_t* b = fifo->p_first;
    if (!b)
        return nullptr;
    fifo->p_first = b->p_next;
    // Otherwise pp_last would still point into the block that now belongs to the caller.
    if (!fifo->p_first)
        fifo->pp_last = &fifo->p_first;
    b->p_next = nullptr;
    --fifo->i_depth;
    // This subtracts the present i_buffer, so a block must keep its size while queued or the byte
    // count drifts.
    fifo->i_size -= b->i_buffer;
    return b;
}

block_t* block_FifoShow(ts_block_fifo* fifo) { return fifo->p_first; }
size_t block_FifoCount(const ts_block_fifo* fifo) { return fifo->i_depth; }
size_t block_FifoSize(const ts_block_fifo* fifo) { return fifo->i_size; }
