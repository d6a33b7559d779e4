// The io_uring floor: one ring per usable core, each on a thread of its own,
// writing one fixed answer for each request head it reads (each "\r\n\r\n"),
// without parsing anything. The first ring accepts every connection with one
// multishot accept and hands them to the rings in turn (IORING_OP_MSG_RING).
// A connection has one multishot receive into its ring's provided buffers and
// at most one send in flight; a loop turn is one io_uring_submit_and_wait.
// Its throughput is what the kernel's completion rings allow: the least a
// server on this machine can spend on a request.
// Usage: bench_floor_uring SOCKET [--close]  (--close: answer with
// "Connection: close" and close each connection once its client has)

#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.hpp"

namespace {

constexpr unsigned submission_entries = 2048;
constexpr unsigned completion_entries = 8192;
constexpr unsigned buffer_count = 1024;  // a power of two, as a buffer ring needs
constexpr unsigned buffer_size = 2048;
constexpr unsigned short buffer_group = 0;
constexpr std::uint32_t answers_per_send = 64;

// What a completion is for, in the low byte of its user data; the
// connection's descriptor is in the bytes above.
enum class Operation : std::uint8_t { accept, hand_over, handed_over, receive, send, close };

std::uint64_t tag(Operation operation, int fd) {
    return static_cast<std::uint64_t>(fd) << 8 | static_cast<std::uint64_t>(operation);
}

struct Connection {
    std::uint32_t owed = 0;     // answers not yet sent
    std::uint8_t sending = 0;   // answers in the send in flight
    unsigned char matched = 0;  // how much of "\r\n\r\n" the input so far ended with
    bool ended = false;         // its receive ended: close once no send is in flight
};

// By descriptor; a connection's entry is used only by the ring it is on.
std::vector<Connection> connections;

// The rings' set-up flags, best first: the kernel runs completion work only
// when the ring's thread waits for it, and never interrupts it to do so.
struct Setup {
    unsigned flags;
    const char* names;
};
constexpr Setup setups[] = {
    {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL,
     "SINGLE_ISSUER DEFER_TASKRUN SUBMIT_ALL"},
    {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL,
     "SINGLE_ISSUER COOP_TASKRUN SUBMIT_ALL"},
    {IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL, "COOP_TASKRUN SUBMIT_ALL"},
    {0, "none"},
};
std::atomic_flag setup_reported;

class Ring {
public:
    // `answers`: the answer, answers_per_send times over.
    explicit Ring(std::string_view answers) : answers_(answers), answer_size_(answers.size() / answers_per_send) {
        int failure = 0;
        for (const auto& setup : setups) {
            io_uring_params params{};
            params.flags = setup.flags | IORING_SETUP_CQSIZE;
            params.cq_entries = completion_entries;
            failure = io_uring_queue_init_params(submission_entries, &ring_, &params);
            if (failure == 0) {
                if (&setup != setups && !setup_reported.test_and_set()) {
                    std::fprintf(stderr, "bench_floor_uring: the kernel refused %s; set-up flags: %s\n",
                                 setups[0].names, setup.names);
                }
                break;
            }
        }
        if (failure != 0) fail("io_uring_queue_init_params", failure);
        io_uring_register_ring_fd(&ring_);  // spares the ring's descriptor look-up on every entry, where granted
        provide_buffers();
    }

    int descriptor() const { return ring_.ring_fd; }

    // Accepts every connection on `listener` and deals them out to `rings`
    // (this one among them) in turn.
    void accept_for(int listener, std::span<const int> rings) {
        listener_ = listener;
        rings_ = rings;
        arm_accept();
    }

    [[noreturn]] void run() {
        for (;;) {
            // The sends just queued complete at once; waiting for one more
            // completion than them waits for the next thing that happens.
            const unsigned awaited = sends_ + 1;
            sends_ = 0;
            const int submitted = io_uring_submit_and_wait(&ring_, awaited);
            if (submitted < 0 && submitted != -EINTR) fail("io_uring_submit_and_wait", submitted);
            unsigned head;
            unsigned seen = 0;
            io_uring_cqe* completion;
            io_uring_for_each_cqe(&ring_, head, completion) {
                complete(*completion);
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
            if (returned_ > 0) {
                io_uring_buf_ring_advance(buffers_, static_cast<int>(returned_));
                returned_ = 0;
            }
        }
    }

private:
    [[noreturn]] static void fail(const char* what, int negative_errno) {
        std::fprintf(stderr, "bench_floor_uring: %s: %s\n", what, std::strerror(-negative_errno));
        std::exit(1);
    }

    void provide_buffers() {
        void* ring_memory = ::mmap(nullptr, buffer_count * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                                   MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
        if (ring_memory == MAP_FAILED) fail("mmap", -errno);
        buffers_ = static_cast<io_uring_buf_ring*>(ring_memory);
        io_uring_buf_reg registration{};
        registration.ring_addr = reinterpret_cast<std::uintptr_t>(ring_memory);
        registration.ring_entries = buffer_count;
        registration.bgid = buffer_group;
        const int failure = io_uring_register_buf_ring(&ring_, &registration, 0);
        if (failure != 0) fail("io_uring_register_buf_ring", failure);
        io_uring_buf_ring_init(buffers_);
        // Zeroed, so that the buffers are resident before any connection comes.
        storage_.assign(std::size_t{buffer_count} * buffer_size, 0);
        for (unsigned id = 0; id < buffer_count; ++id) give_back(static_cast<unsigned short>(id));
        io_uring_buf_ring_advance(buffers_, static_cast<int>(returned_));
        returned_ = 0;
    }

    void give_back(unsigned short id) {
        io_uring_buf_ring_add(buffers_, storage_.data() + std::size_t{id} * buffer_size, buffer_size, id,
                              io_uring_buf_ring_mask(buffer_count), static_cast<int>(returned_));
        ++returned_;
    }

    // A free submission entry; its user data is set after its preparation,
    // which leaves other fields as they were.
    io_uring_sqe* queue() {
        io_uring_sqe* entry = io_uring_get_sqe(&ring_);
        if (entry == nullptr) {
            // The queue is full: submit it now. Completions of the sends in
            // it may be reaped this turn, so they are no longer awaited.
            io_uring_submit(&ring_);
            sends_ = 0;
            entry = io_uring_get_sqe(&ring_);
        }
        return entry;
    }

    void arm_accept() {
        io_uring_sqe* entry = queue();
        io_uring_prep_multishot_accept(entry, listener_, nullptr, nullptr, SOCK_CLOEXEC);
        io_uring_sqe_set_data64(entry, tag(Operation::accept, listener_));
    }

    void hand_over(int fd) {
        const int target = rings_[next_ring_];
        next_ring_ = (next_ring_ + 1) % rings_.size();
        if (target == descriptor()) {
            start(fd);
            return;
        }
        io_uring_sqe* entry = queue();
        io_uring_prep_msg_ring(entry, target, static_cast<unsigned>(fd), tag(Operation::handed_over, 0), 0);
        io_uring_sqe_set_data64(entry, tag(Operation::hand_over, fd));
        entry->flags |= IOSQE_CQE_SKIP_SUCCESS;
    }

    void start(int fd) {
        connections[static_cast<std::size_t>(fd)] = {};
        arm_receive(fd);
    }

    void arm_receive(int fd) {
        io_uring_sqe* entry = queue();
        io_uring_prep_recv_multishot(entry, fd, nullptr, 0, 0);
        io_uring_sqe_set_data64(entry, tag(Operation::receive, fd));
        entry->flags |= IOSQE_BUFFER_SELECT;
        entry->buf_group = buffer_group;
    }

    void send(int fd, Connection& connection) {
        const auto count = std::min(connection.owed, answers_per_send);
        connection.sending = static_cast<std::uint8_t>(count);
        // MSG_WAITALL: the kernel sends the rest of a short send itself.
        io_uring_sqe* entry = queue();
        io_uring_prep_send(entry, fd, answers_.data(), count * answer_size_, MSG_WAITALL | MSG_NOSIGNAL);
        io_uring_sqe_set_data64(entry, tag(Operation::send, fd));
        ++sends_;
    }

    void close(int fd) {
        io_uring_sqe* entry = queue();
        io_uring_prep_close(entry, fd);
        io_uring_sqe_set_data64(entry, tag(Operation::close, fd));
        entry->flags |= IOSQE_CQE_SKIP_SUCCESS;
    }

    void complete(const io_uring_cqe& completion) {
        const int fd = static_cast<int>(completion.user_data >> 8);
        switch (static_cast<Operation>(completion.user_data & 0xff)) {
            case Operation::accept:
                if (completion.res >= 0) hand_over(completion.res);
                if (!(completion.flags & IORING_CQE_F_MORE)) arm_accept();
                break;
            case Operation::hand_over:  // only a failed hand-over completes here
                ::close(fd);
                break;
            case Operation::handed_over:
                start(completion.res);
                break;
            case Operation::receive:
                received(fd, completion);
                break;
            case Operation::send:
                sent(fd, completion.res);
                break;
            case Operation::close:  // only a failed close completes here
                break;
        }
    }

    void received(int fd, const io_uring_cqe& completion) {
        auto& connection = connections[static_cast<std::size_t>(fd)];
        if (completion.flags & IORING_CQE_F_BUFFER) {
            const auto id = static_cast<unsigned short>(completion.flags >> IORING_CQE_BUFFER_SHIFT);
            if (completion.res > 0) {
                const auto heads = bench::count_heads(
                    {storage_.data() + std::size_t{id} * buffer_size, static_cast<std::size_t>(completion.res)},
                    connection.matched);
                connection.owed += static_cast<std::uint32_t>(heads);
                if (connection.owed > 0 && connection.sending == 0) send(fd, connection);
            }
            give_back(id);
        }
        if (completion.flags & IORING_CQE_F_MORE) return;
        // Out of buffers, or stopped by the kernel with data still to come:
        // receive again, from the buffers returned this turn.
        if (completion.res > 0 || completion.res == -ENOBUFS) {
            arm_receive(fd);
            return;
        }
        connection.ended = true;
        if (connection.sending == 0) close(fd);
    }

    void sent(int fd, int result) {
        auto& connection = connections[static_cast<std::size_t>(fd)];
        const bool whole = result == static_cast<int>(connection.sending * answer_size_);
        connection.owed = whole ? connection.owed - connection.sending : 0;  // else the client is gone
        connection.sending = 0;
        if (connection.owed > 0) {
            send(fd, connection);
        } else if (connection.ended) {
            close(fd);
        }
    }

    io_uring ring_{};
    io_uring_buf_ring* buffers_ = nullptr;
    std::vector<char> storage_;  // the provided buffers, buffer_size bytes each
    unsigned returned_ = 0;      // buffers given back this turn, not yet visible to the kernel
    unsigned sends_ = 0;         // sends queued this turn
    std::string_view answers_;
    std::size_t answer_size_;
    int listener_ = -1;
    std::span<const int> rings_;  // the rings connections are dealt to, by descriptor
    std::size_t next_ring_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench::floor_options(argc, argv, "bench_floor_uring");
    connections.resize(bench::raise_descriptor_limit());
    const int listener = bench::listen_until_stopped(options.socket);
    // A blocking listener: the ring waits for connections instead of completing with EAGAIN.
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) & ~O_NONBLOCK);

    std::string answers;
    for (std::uint32_t i = 0; i < answers_per_send; ++i) answers += bench::floor_answer(options.close_each);

    const unsigned count = bench::usable_cores();
    std::vector<int> rings(count);
    std::latch ready(count);
    const auto serve = [&](unsigned index) {
        Ring ring(answers);
        rings[index] = ring.descriptor();
        ready.arrive_and_wait();
        if (index == 0) ring.accept_for(listener, rings);
        ring.run();
    };
    std::vector<std::thread> others;
    for (unsigned i = 1; i < count; ++i) others.emplace_back(serve, i);
    serve(0);
}
