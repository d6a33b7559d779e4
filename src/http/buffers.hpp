#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "io/blocks.hpp"

namespace vorn::http {

// A connection's input: bytes received and not yet taken, held only while
// there are any or a read is under way.
class InputBuffer {
public:
    static constexpr std::size_t block_size = io::largest_kept_block;

    InputBuffer() = default;
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    ~InputBuffer() { free(); }

    std::string_view unread() const noexcept { return {data_ + begin_, end_ - begin_}; }
    bool empty() const noexcept { return begin_ == end_; }
    void consume(std::size_t count) noexcept;

    // Room after the unread bytes for at most `limit` (> 0) more; it may
    // move the unread bytes, so views into them end here. Throws
    // std::bad_alloc when the storage cannot grow.
    std::span<char> space(std::size_t limit);
    void commit(std::size_t count) noexcept { end_ += count; }

    // Gives the storage back; only while nothing is unread.
    void release() noexcept;

private:
    void free() noexcept;

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// A connection's answers waiting to be written together.
class OutputBuffer {
public:
    static constexpr std::size_t block_size = 4 * 1024;

    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer() { release(); }

    std::string_view pending() const noexcept { return {data_, size_}; }
    bool empty() const noexcept { return size_ == 0; }
    // Throws std::bad_alloc when there is no storage yet and none to be had.
    std::span<char> space();
    void commit(std::size_t count) noexcept { size_ += count; }
    void clear() noexcept { size_ = 0; }
    void release() noexcept;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vorn::http
