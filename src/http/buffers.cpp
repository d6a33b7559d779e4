#include "http/buffers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "http/request.hpp"

namespace vorn::http {

namespace {

// A thread's free blocks of one size, linked through their first bytes.
class FreeBlocks {
public:
    static constexpr std::size_t most_kept = 256;

    ~FreeBlocks() {
        while (first_ != nullptr) ::operator delete(std::exchange(first_, first_->next));
    }

    char* take(std::size_t size) {
        if (first_ == nullptr) return static_cast<char*>(::operator new(size));
        --count_;
        return reinterpret_cast<char*>(std::exchange(first_, first_->next));
    }

    void give(char* block) noexcept {
        if (count_ == most_kept) {
            ::operator delete(block);
            return;
        }
        ++count_;
        first_ = new (block) Link{first_};
    }

private:
    struct Link {
        Link* next;
    };
    Link* first_ = nullptr;
    std::size_t count_ = 0;
};

// Blocks up to this size are kept for reuse, in classes of 64 bytes.
constexpr std::size_t block_granule = 64;
constexpr std::size_t largest_kept_block = InputBuffer::block_size;

std::size_t rounded(std::size_t size) noexcept { return (size + block_granule - 1) / block_granule * block_granule; }

FreeBlocks* free_blocks(std::size_t size) {
    thread_local std::array<FreeBlocks, largest_kept_block / block_granule> by_size;
    if (size == 0 || size > largest_kept_block) return nullptr;
    return &by_size[rounded(size) / block_granule - 1];
}

}  // namespace

void* take_block(std::size_t size) {
    FreeBlocks* blocks = free_blocks(size);
    return blocks != nullptr ? blocks->take(rounded(size)) : ::operator new(size);
}

void give_block(void* block, std::size_t size) noexcept {
    FreeBlocks* blocks = free_blocks(size);
    if (blocks != nullptr) blocks->give(static_cast<char*>(block));
    else ::operator delete(block);
}

void InputBuffer::consume(std::size_t count) noexcept {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> InputBuffer::space(std::size_t limit) {
    if (data_ == nullptr) {
        data_ = static_cast<char*>(take_block(block_size));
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
    if (capacity_ == block_size) give_block(data_, block_size);
    else ::operator delete(data_);
    data_ = nullptr;
    capacity_ = begin_ = end_ = 0;
}

std::span<char> OutputBuffer::space() {
    if (data_ == nullptr) data_ = static_cast<char*>(take_block(block_size));
    return {data_ + size_, block_size - size_};
}

void OutputBuffer::release() noexcept {
    if (data_ == nullptr) return;
    give_block(data_, block_size);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace vorn::http
