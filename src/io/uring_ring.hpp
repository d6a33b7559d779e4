#pragma once

// The io_uring pieces under the Linux engine: a worker's ring, the buffers
// it provides to the kernel for receives, and what a completion is for.

#include <liburing.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn::io::uring {

// What a completion is for, in the low bits of its user data; the rest is
// the address of the object that it is for (every such object is aligned
// to at least eight bytes).
enum class Tag : std::uint64_t {
    ignored = 0,      // a cancel, close or timer removal that failed
    wake = 1,         // a message from another worker, or the wake-up event
    receive = 2,      // a channel's receive
    send = 3,         // a channel's send
    read_timer = 4,   // the limit of a channel's read
    pause = 5,        // a paused task's timer
    accept = 6,       // an accept queue's accept
    wake_failed = 7,  // a message to another worker that did not go
};

inline constexpr std::uint64_t tag_bits = 7;

inline std::uint64_t user_data(const void* object, Tag tag) noexcept {
    return reinterpret_cast<std::uintptr_t>(object) | static_cast<std::uint64_t>(tag);
}
inline Tag tag_of(std::uint64_t data) noexcept { return static_cast<Tag>(data & tag_bits); }
template <typename T>
T* object_of(std::uint64_t data) noexcept {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(data & ~tag_bits));
}

// One completion as taken off the ring.
struct Completed {
    std::uint64_t data;
    int result;
    unsigned flags;
};

// A worker's ring. It is set up disabled, with the best of the features
// that the kernel grants, so that the thread that enables it becomes the
// only one that submits; every call but the constructor is on that thread.
class Ring {
public:
    // Throws std::system_error with the kernel's code when no ring is granted.
    Ring(unsigned entries, unsigned completions);
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    void enable();

    // The next submission entry; when the queue is full, what is in it is
    // submitted first.
    io_uring_sqe& next();
    // A timer that completes with -ETIME once `length` has passed.
    void prepare_timeout(std::chrono::milliseconds length, std::uint64_t data);

    // A send was queued: the turn's wait counts on its completion too.
    void count_send() noexcept { ++sends_; }

    // Submits what is queued now.
    void submit();
    // The turn's system call: submits what is queued and waits, unless
    // `wait` is false, for a completion besides those of the sends just
    // submitted, at most `longest_wait`.
    void submit_and_wait(bool wait);

    // Takes every completion off the ring, a batch at a time, and hands each
    // to `dispatch`, which may queue new entries.
    template <typename Dispatch>
    void reap(Dispatch&& dispatch) {
        constexpr unsigned batch = 64;
        for (;;) {
            Completed taken[batch];
            unsigned count = 0;
            unsigned head;
            io_uring_cqe* entry;
            io_uring_for_each_cqe(&ring_, head, entry) {
                taken[count++] = Completed{entry->user_data, entry->res, entry->flags};
                if (count == batch) break;
            }
            if (count == 0) return;
            io_uring_cq_advance(&ring_, count);
            for (unsigned i = 0; i < count; ++i) dispatch(taken[i]);
        }
    }

    io_uring& raw() noexcept { return ring_; }
    int descriptor() const noexcept { return ring_.ring_fd; }

private:
    io_uring ring_;
    // One for each submission entry: the kernel reads an entry's timespec when it submits the entry.
    std::unique_ptr<__kernel_timespec[]> timespecs_;
    unsigned sends_ = 0;
};

// The buffers that a worker provides to the kernel for its multishot
// receives, and the chains in which a connection keeps those it has
// received into and not yet read.
class ProvidedBuffers {
public:
    static constexpr std::uint16_t none = 0xffff;
    static constexpr unsigned short group = 0;

    // Registers `count` (a power of two, below `none`) buffers of `size` bytes
    // with the ring, before it is enabled; throws std::system_error.
    ProvidedBuffers(Ring& ring, unsigned count, unsigned size);
    ~ProvidedBuffers();
    ProvidedBuffers(const ProvidedBuffers&) = delete;
    ProvidedBuffers& operator=(const ProvidedBuffers&) = delete;

    char* data(std::uint16_t id) noexcept { return memory_ + static_cast<std::size_t>(id) * size_; }
    // Gives a buffer back to the kernel.
    void give_back(std::uint16_t id) noexcept;

    // The links of the chains: the buffer after `id`, and how much of it holds bytes.
    std::uint16_t& next(std::uint16_t id) noexcept { return links_[id].next; }
    std::uint32_t& length(std::uint16_t id) noexcept { return links_[id].length; }

private:
    struct Link {
        std::uint32_t length;
        std::uint16_t next;
    };

    unsigned count_;
    unsigned size_;
    io_uring_buf_ring* ring_entries_ = nullptr;
    char* memory_ = nullptr;
    std::unique_ptr<Link[]> links_;
};

// Whether this kernel grants rings with what the engine uses.
bool rings_granted() noexcept;

}  // namespace vorn::io::uring
