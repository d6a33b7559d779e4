/*
 * Holds a connection's bytes in storage taken from and given back to the io block pool.
 * InputBuffer keeps received bytes between begin_ and end_: space() finds room after them by
 * compacting or growing, commit() adds what a read filled, and consume() takes from the front.
 * OutputBuffer appends answers into one fixed block until cleared.
 */
#include "http/buffers.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "http/request.hpp"
#include "io/blocks.hpp"

namespace vorn::http {

void InputBuffer::consume(std::size_t count) noexcept {
    begin_ += count;
    // With nothing unread, both offsets go back to 0 so later reads start at the front without a
    // move.
    if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> InputBuffer::space(std::size_t limit) {
    if (data_ == nullptr) {
        data_ = static_cast<char*>(io::take_block(block_size));
        capacity_ = block_size;
    }
    // Little room left behind taken bytes: move the unread ones to the front.
    if (capacity_ - end_ < block_size / 4 && begin_ > 0) {
        const std::size_t unread_size = end_ - begin_;
        std::memmove(data_, data_ + begin_, unread_size);
        begin_ = 0;
        end_ = unread_size;
    }
    if (end_ == capacity_) {
        // Full of one long request head: grow, up to what the head limit can need.
        const std::size_t grown = std::min(capacity_ * 2, max_head_bytes + block_size);
        // Grown storage comes from operator new; free() tells it from a pool block by capacity_.
        char* larger = static_cast<char*>(::operator new(grown));
        std::memcpy(larger, data_, end_);
        const std::size_t kept = end_;
        free();
        data_ = larger;
        capacity_ = grown;
        end_ = kept;
    }
    return {data_ + end_, std::min(capacity_ - end_, limit)};
}

void InputBuffer::release() noexcept {
    if (empty()) free();
}

void InputBuffer::free() noexcept {
    if (data_ == nullptr) return;
    if (capacity_ == block_size) io::give_block(data_, block_size);
    else ::operator delete(data_);
    data_ = nullptr;
    capacity_ = begin_ = end_ = 0;
}

std::span<char> OutputBuffer::space() {
    if (data_ == nullptr) data_ = static_cast<char*>(io::take_block(block_size));
    // There is no compaction: the room shrinks with each commit until clear().
    return {data_ + size_, block_size - size_};
}

void OutputBuffer::release() noexcept {
    if (data_ == nullptr) return;
    io::give_block(data_, block_size);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace vorn::http
