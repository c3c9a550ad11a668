// The packet that carries every encoded frame, audio block, network chunk and
// queued reply: a growable malloc'd byte block shared by reference count, plus
// metadata words that each copy owns. Copying a packet never copies its bytes.
#pragma once

#include <cstdint>
#include <memory>

namespace orla {

// One growable byte block; always held through a shared_buffer's reference.
class buffer {
public:
    buffer() = default;
    ~buffer();
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

    // Makes the buffer hold n bytes. Grows to a block of exactly n bytes when n
    // exceeds the capacity (keeping the first bytes); otherwise only size moves.
    // When the block cannot be allocated it prints "buffer::reserve malloc
    // return 0", keeps the old block and its size, and returns false: the
    // caller must not copy n bytes then.
    [[nodiscard]] bool reserve(uint32_t n);
    // The producer's pattern in one step: reserve n bytes and copy them in.
    // False (nothing copied) when the growth failed.
    [[nodiscard]] bool assign(const void* src, uint32_t n);

    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t size = 0;
};

class shared_buffer {
public:
    shared_buffer();

    std::shared_ptr<buffer> buf;
    int32_t channel = 0;
    uint32_t type = 0;
    int32_t kind = 0;
    uint32_t aux[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t pts = 0;
};

} // namespace orla
