#include "io/blocks.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <array>
#include <new>
#include <utility>

namespace vorn::io {

namespace {

// A thread's free blocks of one size, linked through their first bytes.
class FreeBlocks {
public:
    static constexpr std::size_t most_kept = 256;

    FreeBlocks() = default;
    FreeBlocks(const FreeBlocks&) = delete;
    FreeBlocks& operator=(const FreeBlocks&) = delete;
    ~FreeBlocks() {
        while (first_ != nullptr) ::operator delete(std::exchange(first_, first_->next));
    }

    void* take(std::size_t size) {
        if (first_ == nullptr) return ::operator new(size);
        --count_;
        return std::exchange(first_, first_->next);
    }

    void give(void* block) noexcept {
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

// Blocks are kept in classes of 64 bytes.
constexpr std::size_t block_granule = 64;

constexpr std::size_t rounded(std::size_t size) noexcept {
    return (size + block_granule - 1) / block_granule * block_granule;
}

using ThreadBlocks = std::array<FreeBlocks, largest_kept_block / block_granule>;

#if defined(_WIN32)
// Under mingw-w64 the destructor of a thread_local may run after the
// thread's storage for it has gone; fiber-local storage hands its clean-up
// the value itself when the thread ends.
ThreadBlocks& thread_blocks() {
    static const DWORD index = ::FlsAlloc([](void* blocks) { delete static_cast<ThreadBlocks*>(blocks); });
    auto* blocks = static_cast<ThreadBlocks*>(::FlsGetValue(index));
    if (blocks == nullptr) {
        blocks = new ThreadBlocks;
        ::FlsSetValue(index, blocks);
    }
    return *blocks;
}
#else
ThreadBlocks& thread_blocks() {
    thread_local ThreadBlocks blocks;
    return blocks;
}
#endif

FreeBlocks* free_blocks(std::size_t size) {
    if (size == 0 || size > largest_kept_block) return nullptr;
    return &thread_blocks()[rounded(size) / block_granule - 1];
}

}  // namespace

void* take_block(std::size_t size) {
    FreeBlocks* blocks = free_blocks(size);
    return blocks != nullptr ? blocks->take(rounded(size)) : ::operator new(size);
}

void give_block(void* block, std::size_t size) noexcept {
    FreeBlocks* blocks = free_blocks(size);
    if (blocks != nullptr) blocks->give(block);
    else ::operator delete(block);
}

}  // namespace vorn::io
