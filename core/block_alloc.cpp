/*
 * Sends block allocations through an atomic function pointer, which can be swapped while other
 * threads allocate.
 */
#include "core/block_alloc.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<block_alloc_fn> current_alloc{nullptr};
}

void* block_alloc(size_t size)
{
    block_alloc_fn fn = current_alloc.load();
    return fn ? fn(size) : malloc(size);
}

block_alloc_fn set_block_alloc(block_alloc_fn fn)
{
    return current_alloc.exchange(fn);
}
