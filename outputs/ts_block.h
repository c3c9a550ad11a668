// Blocks and block FIFOs of the TS multiplexer core: one buffer of media data with
// its times and flags, header and data in one allocation with room before and
// after the data, so that headers can be put in front without copying. A FIFO is
// an unlocked chain of blocks with its counts.
#pragma once

#include <cstddef>
#include <cstdint>

enum block_flag : uint32_t {
    BLOCK_FLAG_DISCONTINUITY = 0x01,
    BLOCK_FLAG_TYPE_I = 0x02,   // the frame starts a random-access point
    BLOCK_FLAG_HEADER = 0x20,   // starts a PAT/PMT group
    BLOCK_FLAG_CONTINUED = 0x80, // does not start a frame (remainder of split audio)
    BLOCK_FLAG_HAS_PCR = 0x200,
};

struct block_t {
    block_t* p_next = nullptr;
    uint8_t* p_buffer = nullptr; // valid data
    size_t i_buffer = 0;
    uint8_t* p_start = nullptr;  // whole data area
    size_t i_size = 0;
    uint32_t i_flags = 0;
    int64_t i_pts = 0;
    int64_t i_dts = 0;
    int64_t i_length = 0;
    void (*pf_release)(block_t*) = nullptr;
};

// A block of size bytes (uninitialised), 32-byte aligned with room on both sides;
// nullptr when the size would overflow or memory runs out.
block_t* block_Alloc(size_t size);
void block_Release(block_t* block);
// Sets up a block over caller memory; releasing such a block is a bug and aborts.
void block_Init(block_t* block, void* buffer, size_t size);
// Resizes a block's valid data to prebody new bytes in front (when prebody is
// negative: the first -prebody bytes dropped) followed by the first body bytes of
// the remaining data. Works in place when the room allows, else copies into a new
// block with the same times and flags. A request for nothing, or a failure,
// releases the block and returns nullptr.
block_t* block_Realloc(block_t* block, ptrdiff_t prebody, size_t body);
// Releases every block of a chain.
void block_ChainRelease(block_t* chain);

struct ts_block_fifo {
    block_t* p_first = nullptr;
    block_t** pp_last = &p_first;
    size_t i_depth = 0; // blocks
    size_t i_size = 0;  // bytes
};

ts_block_fifo* block_FifoNew();
// Releases the FIFO and every block in it.
void block_FifoRelease(ts_block_fifo* fifo);
void block_FifoEmpty(ts_block_fifo* fifo);
// Appends a chain of blocks.
void block_FifoPut(ts_block_fifo* fifo, block_t* chain);
// Takes the first block (nullptr when empty).
block_t* block_FifoGet(ts_block_fifo* fifo);
// The first block, still queued.
block_t* block_FifoShow(ts_block_fifo* fifo);
size_t block_FifoCount(const ts_block_fifo* fifo);
size_t block_FifoSize(const ts_block_fifo* fifo);
