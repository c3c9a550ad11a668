// circular_buffer: the program's first-in first-out byte ring. A producer
// appends byte runs and a consumer takes them out in order, both all-or-nothing,
// under the ring's own mutex; one byte always stays free. Callers that cannot
// lose data double the ring when a write is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class circular_buffer {
public:
    circular_buffer();
    // 0 means the default capacity.
    explicit circular_buffer(size_t capacity);
    ~circular_buffer();
    circular_buffer(const circular_buffer&) = delete;
    circular_buffer& operator=(const circular_buffer&) = delete;

    static constexpr uint32_t default_capacity = 0x20000;

    // 0 on success, -1 (nothing changed) when len is not strictly less than the
    // free space.
    int write(const void* src, size_t len);
    // 0 and the len oldest bytes, or -1 (nothing changed) when fewer are stored.
    int read(void* dst, size_t len);
    // As read, but the bytes stay stored.
    int peek(void* dst, size_t len);
    // As read, without copying.
    int skip(size_t len);
    void reset();
    unsigned size();
    unsigned capacity();
    // Doubles the capacity keeping the content; on a failed allocation the ring
    // stays as it was.
    void double_buffer();

private:
    void allocate(uint32_t capacity, const char* failure_message);
    // Copies (when dst is set) and consumes (when consume is set) len bytes.
    int take(void* dst, size_t len, bool consume);

    std::recursive_mutex mutex_;
    uint32_t capacity_ = 0;
    uint32_t read_pos_ = 0;
    uint32_t write_pos_ = 0;
    uint32_t size_ = 0;
    uint8_t* data_ = nullptr;
};
