/*
 * Grows a malloc'd block by allocating the larger one before freeing the old, and never shrinks
 * it, so a reused buffer keeps its largest block.
 */
#include "core/shared_buffer.h"

#include "core/block_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orla {

buffer::~buffer()
{
    if (data)
        free(data);
}

bool buffer::reserve(uint32_t n)
{
    if (n > capacity) {
        auto* block = static_cast<uint8_t*>(block_alloc(n));
        if (!block) {
            puts("buffer::reserve malloc return 0");
            return false;
        }
        if (data) {
            memcpy(block, data, n < size ? n : size);
            free(data);
        }
        data = block;
        capacity = n;
    }
    size = n;
    return true;
}

bool buffer::assign(const void* src, uint32_t n)
{
    if (!reserve(n))
        return false;
    // After reserve(0) on a new buffer data is still null, which memcpy must not be given.
    if (n)
        memcpy(data, src, n);
    return true;
}

shared_buffer::shared_buffer() : buf(std::make_shared<buffer>()) {}

} // namespace orla
