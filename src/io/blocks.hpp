#pragma once

#include <cstddef>

namespace vorn::io {

// Storage blocks kept by each thread for reuse, so that connections take and
// give back their buffers and task frames without the allocator in steady
// state. A block is given back with the size it was taken with; it may be
// given back on another thread than the one that took it.
void* take_block(std::size_t size);
void give_block(void* block, std::size_t size) noexcept;

// The largest block kept for reuse; larger ones go to the allocator each time.
inline constexpr std::size_t largest_kept_block = 16 * 1024;

}  // namespace vorn::io
