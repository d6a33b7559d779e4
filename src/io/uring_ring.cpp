#include "io/uring_ring.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vorn::io::uring {

namespace {

// How long a turn waits at most. A wait that counted on a send that does
// not complete at once can last this long; shorter, an idle worker wakes
// more often, at a few microseconds each time.
constexpr long longest_wait_nanoseconds = 10'000'000;

// The features wanted, best first: one submitting thread whose completions
// run only when it asks for them; else completions that wait for its next
// entry into the kernel; submissions go on past one that fails.
constexpr unsigned feature_sets[] = {
    IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
    IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG,
    IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG,
    0,
};

[[noreturn]] void fail(int code, const char* what) { throw std::system_error(code, std::system_category(), what); }

void* map_anonymous(std::size_t size) {
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) fail(errno, "mmap");
    return memory;
}

bool kernel_is_at_least_6() noexcept {
    utsname name{};
    if (::uname(&name) != 0) return false;
    return std::atoi(name.release) >= 6;
}

}  // namespace

Ring::Ring(unsigned entries, unsigned completions) {
    int failed = 0;
    for (const unsigned features : feature_sets) {
        io_uring_params params{};
        params.flags = features | IORING_SETUP_R_DISABLED | IORING_SETUP_CQSIZE;
        params.cq_entries = completions;
        failed = io_uring_queue_init_params(entries, &ring_, &params);
        if (failed == 0) break;
        // Anything but a refused feature refuses the ring itself.
        if (failed != -EINVAL) fail(-failed, "io_uring_setup");
    }
    if (failed != 0) fail(-failed, "io_uring_setup");
    timespecs_ = std::make_unique<__kernel_timespec[]>(ring_.sq.ring_entries);
}

Ring::~Ring() { io_uring_queue_exit(&ring_); }

void Ring::enable() {
    // Debian's liburing 2.3 declares io_uring_enable_rings but does not export it.
    if (::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) {
        fail(errno, "io_uring_register");
    }
    // Saves looking up the ring's descriptor on each entry; fine without.
    io_uring_register_ring_fd(&ring_);
}

io_uring_sqe& Ring::next() {
    io_uring_sqe* entry = io_uring_get_sqe(&ring_);
    if (entry == nullptr) {
        // A submission takes the whole queue, with SUBMIT_ALL even past a failed entry.
        submit();
        entry = io_uring_get_sqe(&ring_);
    }
    return *entry;
}

void Ring::prepare_timeout(std::chrono::milliseconds length, std::uint64_t data) {
    io_uring_sqe& entry = next();
    __kernel_timespec& timespec = timespecs_[static_cast<std::size_t>(&entry - ring_.sq.sqes)];
    timespec.tv_sec = length.count() / 1000;
    timespec.tv_nsec = length.count() % 1000 * 1'000'000;
    io_uring_prep_timeout(&entry, &timespec, 0, 0);
    io_uring_sqe_set_data64(&entry, data);
}

void Ring::submit() {
    io_uring_submit(&ring_);
    // Sends submitted here may complete before the turn's wait: it counts on none of them.
    sends_ = 0;
}

void Ring::submit_and_wait(bool wait) {
    if (!wait) {
        io_uring_submit_and_get_events(&ring_);
    } else {
        // The sends complete as they are submitted, mostly: the wait is for
        // something besides them, so that the turn does not end at once.
        __kernel_timespec longest{0, longest_wait_nanoseconds};
        io_uring_cqe* first = nullptr;
        io_uring_submit_and_wait_timeout(&ring_, &first, sends_ + 1, &longest, nullptr);
    }
    sends_ = 0;
}

ProvidedBuffers::ProvidedBuffers(Ring& ring, unsigned count, unsigned size)
    : count_(count), size_(size), links_(std::make_unique<Link[]>(count)) {
    if (count == 0 || (count & (count - 1)) != 0 || count >= none) fail(EINVAL, "provided buffers");
    ring_entries_ = static_cast<io_uring_buf_ring*>(map_anonymous(count * sizeof(io_uring_buf)));
    memory_ = static_cast<char*>(map_anonymous(static_cast<std::size_t>(count) * size));
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(ring_entries_);
    registration.ring_entries = count;
    registration.bgid = group;
    const int failed = io_uring_register_buf_ring(&ring.raw(), &registration, 0);
    if (failed < 0) {
        ::munmap(ring_entries_, count * sizeof(io_uring_buf));
        ::munmap(memory_, static_cast<std::size_t>(count) * size);
        fail(-failed, "io_uring_register_buf_ring");
    }
    io_uring_buf_ring_init(ring_entries_);
    const int mask = io_uring_buf_ring_mask(count);
    for (unsigned id = 0; id < count; ++id) {
        io_uring_buf_ring_add(ring_entries_, data(static_cast<std::uint16_t>(id)), size,
                              static_cast<unsigned short>(id), mask, static_cast<int>(id));
    }
    io_uring_buf_ring_advance(ring_entries_, static_cast<int>(count));
}

ProvidedBuffers::~ProvidedBuffers() {
    // The ring, gone first, no longer refers to them.
    ::munmap(ring_entries_, count_ * sizeof(io_uring_buf));
    ::munmap(memory_, static_cast<std::size_t>(count_) * size_);
}

void ProvidedBuffers::give_back(std::uint16_t id) noexcept {
    io_uring_buf_ring_add(ring_entries_, data(id), size_, id, io_uring_buf_ring_mask(count_), 0);
    io_uring_buf_ring_advance(ring_entries_, 1);
}

bool rings_granted() noexcept {
    // Multishot receives came with Linux 6.0.
    if (!kernel_is_at_least_6()) return false;
    try {
        Ring ring(8, 16);
        ProvidedBuffers buffers(ring, 1, 64);
        ring.enable();
        io_uring_probe* probe = io_uring_get_probe_ring(&ring.raw());
        if (probe == nullptr) return false;
        bool all = true;
        for (const int operation :
             {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_ACCEPT, IORING_OP_MSG_RING, IORING_OP_ASYNC_CANCEL,
              IORING_OP_CLOSE, IORING_OP_TIMEOUT, IORING_OP_TIMEOUT_REMOVE, IORING_OP_READ}) {
            all = all && io_uring_opcode_supported(probe, operation);
        }
        io_uring_free_probe(probe);
        return all;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vorn::io::uring
