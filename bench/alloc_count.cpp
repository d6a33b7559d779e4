// Counts heap allocations of the process it is preloaded into:
//   LD_PRELOAD=libbench_alloc_count.so BENCH_ALLOC_COUNT=FILE program
// Every malloc, calloc, realloc and aligned allocation (and so every
// operator new, which calls malloc) adds one to an 8-byte counter in FILE,
// which is mapped shared: another process reads the count while the program
// runs, before and after a load, and the difference is that load's count.
// The allocations are then made by the C library's own allocator.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Allocations made before the file is mapped (by the loader and the
// constructors that run first) count here and are not reported.
std::uint64_t early_count = 0;
std::uint64_t* counter = &early_count;

void count() noexcept { std::atomic_ref<std::uint64_t>(*counter).fetch_add(1, std::memory_order_relaxed); }

__attribute__((constructor)) void map_counter() {
    const char* path = std::getenv("BENCH_ALLOC_COUNT");
    if (path == nullptr) return;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, sizeof(std::uint64_t)) != 0) return;
    void* mapped = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped != MAP_FAILED) counter = static_cast<std::uint64_t*>(mapped);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    count();
    return __libc_malloc(size);
}

void* calloc(std::size_t count_of, std::size_t size) noexcept {
    count();
    return __libc_calloc(count_of, size);
}

void* realloc(void* block, std::size_t size) noexcept {
    count();
    return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    count();
    void* allocated = __libc_memalign(alignment, size);
    if (allocated == nullptr) return ENOMEM;
    *block = allocated;
    return 0;
}
}
