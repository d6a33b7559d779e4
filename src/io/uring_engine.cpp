#include "io/uring_engine.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "io/blocks.hpp"
#include "io/uring_ring.hpp"

namespace vorn::io {

using uring::Tag;

namespace {

constexpr unsigned submission_entries = 1024;
// Room for a burst of completions from many connections at once; the kernel
// keeps what overflows, at a cost.
constexpr unsigned completion_entries = 8192;
// A connection that holds this many received buffers unread receives no
// more until it reads, so that it cannot take all of its worker's buffers.
constexpr unsigned most_buffers_held = 8;
// How long a listener's close waits for the first worker to let go of the socket.
constexpr std::chrono::milliseconds longest_close_wait{250};

void prepare_cancel(uring::Ring& ring, std::uint64_t operation) {
    io_uring_sqe& entry = ring.next();
    io_uring_prep_cancel64(&entry, operation, 0);
    io_uring_sqe_set_data64(&entry, uring::user_data(nullptr, Tag::ignored));
    entry.flags |= IOSQE_CQE_SKIP_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------

class UringEngine::Worker {
public:
    Worker(UringEngine& engine, std::size_t index, ReceiveBuffers shape);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    std::size_t index() const noexcept { return index_; }
    uring::Ring& ring() noexcept { return ring_; }
    uring::ProvidedBuffers& buffers() noexcept { return buffers_; }
    bool is_current() const noexcept { return current_ == this; }

    // Starts the thread and returns once its ring is its own.
    void start();
    void stop();

    void post(void (*job)(void*), void* argument);
    // Posts while the thread runs its loop; otherwise runs `instead` under
    // the same lock, so that the loop cannot begin in between, and gives false.
    template <typename Instead>
    bool post_while_running(void (*job)(void*), void* argument, Instead&& instead);

    // The channel's work goes on later in this turn, not inside the call that asked.
    void schedule(Channel& channel) noexcept;
    // A channel that its socket let go of while the kernel still held it:
    // freed by itself once the kernel lets go, or with the worker.
    void add_orphan(Channel& channel) noexcept;
    void remove_orphan(Channel& channel) noexcept;

private:
    struct Posted {
        void (*run)(void*);
        void* argument;
    };
    enum class State : std::uint8_t { idle, running, stopped };

    void run();
    void run_posted();
    void run_scheduled();
    bool has_posts();
    void dispatch(const uring::Completed& completed);
    void arm_wake_event();
    // Wakes `target` through the ring of the worker on this thread, which
    // sends the message with its own next submission, or else through its event.
    static void wake(Worker& target);
    void signal_event() noexcept;

    static inline thread_local Worker* current_ = nullptr;

    UringEngine& engine_;
    std::size_t index_;
    uring::Ring ring_;
    uring::ProvidedBuffers buffers_;
    int wake_event_;
    std::uint64_t wake_count_ = 0;  // what the read of the wake-up event takes

    std::mutex mutex_;  // guards the posts and the state
    std::condition_variable state_changed_;
    State state_ = State::idle;
    std::vector<Posted> posted_;
    std::vector<Posted> running_;     // of the loop only
    std::atomic<bool> woken_{false};  // a wake-up is on its way, or the loop will look anyway
    std::atomic<bool> stop_asked_{false};

    Channel* scheduled_first_ = nullptr;  // of the loop only, as what follows
    Channel* scheduled_last_ = nullptr;
    Channel* orphans_ = nullptr;
    std::thread thread_;
};

// ---------------------------------------------------------------------------

// The state of one connection, where the kernel's completions find it.
class UringEngine::Channel {
public:
    static void* operator new(std::size_t size) { return take_block(size); }
    static void operator delete(void* channel, std::size_t size) noexcept { give_block(channel, size); }

    Channel(Worker& worker, int descriptor) noexcept : worker_(worker), descriptor_(descriptor) {}

    Worker& worker() const noexcept { return worker_; }

    std::optional<Transfer> try_read(std::span<char> into) noexcept;
    void read(std::span<char> into, Completion& waiting);
    void read_for(std::span<char> into, std::chrono::milliseconds limit, Completion& waiting);
    void write(std::string_view bytes, Completion& waiting);
    void shutdown_send() noexcept;
    void close() noexcept;
    // The socket lets go; the channel goes once the kernel holds nothing of it.
    void release() noexcept;
    std::string peer_address() const;

    // From the worker's loop.
    void received(int result, unsigned flags) noexcept;
    void sent(int result) noexcept;
    void read_timer_ended() noexcept;
    void run_scheduled() noexcept;
    // Of a worker that is going: its thread is gone, and with it every operation.
    void abandon() noexcept;

    Channel* next_scheduled = nullptr;
    bool scheduled = false;
    Channel* previous_orphan = nullptr;
    Channel* next_orphan = nullptr;

private:
    enum class Receiving : std::uint8_t { nothing, multishot, directly };

    // Keeps the channel while the worker hands it a completion, whatever the
    // waiting side does meanwhile; settles it after.
    class Hold {
    public:
        explicit Hold(Channel& channel) noexcept : channel_(channel) { ++channel_.holds_; }
        ~Hold() {
            --channel_.holds_;
            channel_.settle();
        }

    private:
        Channel& channel_;
    };

    bool kernel_holds() const noexcept { return receiving_ != Receiving::nothing || sending_ || timers_ > 0; }
    bool read_can_end_now() const noexcept {
        return closed_ || first_ != uring::ProvidedBuffers::none || input_ended_ || receive_failed_;
    }
    std::optional<Transfer> take_received(std::span<char> into) noexcept;
    void keep(std::uint16_t buffer, std::uint32_t length) noexcept;
    void serve_reader() noexcept;
    void start_receive();
    void cancel_receive();
    void send_rest(bool fresh);
    void finish_read(Transfer result) noexcept;
    void finish_write(Transfer result) noexcept;
    // Closes the descriptor once it is closed and the kernel holds nothing
    // of it, and frees the channel once its socket has let go too.
    void settle() noexcept;

    Worker& worker_;
    int descriptor_;

    Completion* reader_ = nullptr;
    std::span<char> into_;
    Completion* writer_ = nullptr;
    const char* out_ = nullptr;
    std::size_t out_size_ = 0;
    std::size_t out_done_ = 0;

    // Received and not yet read: a chain of provided buffers.
    std::uint16_t first_ = uring::ProvidedBuffers::none;
    std::uint16_t last_ = uring::ProvidedBuffers::none;
    std::uint16_t first_offset_ = 0;
    std::uint8_t buffers_held_ = 0;

    Receiving receiving_ = Receiving::nothing;
    std::uint8_t timers_ = 0;        // read timers that the kernel holds
    std::uint8_t stale_timers_ = 0;  // of those, the ones of reads already ended
    std::uint8_t holds_ = 0;
    bool timer_running_ = false;  // the pending read has a timer
    bool cancelling_ = false;     // the receive is being cancelled
    bool starved_ = false;        // the buffers ran out: the next receive goes straight to the reader
    bool input_ended_ = false;
    bool receive_failed_ = false;
    bool sending_ = false;
    bool closed_ = false;
    bool descriptor_closed_ = false;
    bool released_ = false;
    bool orphan_ = false;
};

std::optional<Transfer> UringEngine::Channel::try_read(std::span<char> into) noexcept {
    if (closed_) return Transfer{0, true};
    return take_received(into);
}

std::optional<Transfer> UringEngine::Channel::take_received(std::span<char> into) noexcept {
    if (first_ != uring::ProvidedBuffers::none) {
        uring::ProvidedBuffers& buffers = worker_.buffers();
        std::size_t copied = 0;
        while (first_ != uring::ProvidedBuffers::none && copied < into.size()) {
            const std::uint32_t length = buffers.length(first_);
            const std::size_t count = std::min<std::size_t>(length - first_offset_, into.size() - copied);
            std::memcpy(into.data() + copied, buffers.data(first_) + first_offset_, count);
            copied += count;
            first_offset_ = static_cast<std::uint16_t>(first_offset_ + count);
            if (first_offset_ == length) {
                const std::uint16_t emptied = std::exchange(first_, buffers.next(first_));
                first_offset_ = 0;
                --buffers_held_;
                buffers.give_back(emptied);
            }
        }
        if (first_ == uring::ProvidedBuffers::none) last_ = uring::ProvidedBuffers::none;
        return Transfer{copied, false};
    }
    if (receive_failed_) return Transfer{0, true};
    if (input_ended_) return Transfer{0, false};
    return std::nullopt;
}

void UringEngine::Channel::keep(std::uint16_t buffer, std::uint32_t length) noexcept {
    uring::ProvidedBuffers& buffers = worker_.buffers();
    buffers.length(buffer) = length;
    buffers.next(buffer) = uring::ProvidedBuffers::none;
    if (last_ == uring::ProvidedBuffers::none) first_ = buffer;
    else buffers.next(last_) = buffer;
    last_ = buffer;
    ++buffers_held_;
}

void UringEngine::Channel::read(std::span<char> into, Completion& waiting) {
    reader_ = &waiting;
    into_ = into;
    if (read_can_end_now()) {
        worker_.schedule(*this);
        return;
    }
    if (receiving_ == Receiving::nothing) start_receive();
}

void UringEngine::Channel::read_for(std::span<char> into, std::chrono::milliseconds limit, Completion& waiting) {
    read(into, waiting);
    if (read_can_end_now()) return;
    worker_.ring().prepare_timeout(limit, uring::user_data(this, Tag::read_timer));
    ++timers_;
    timer_running_ = true;
}

void UringEngine::Channel::start_receive() {
    io_uring_sqe& entry = worker_.ring().next();
    if (starved_) {
        // Straight into the reader's room, which it holds until this ends.
        starved_ = false;
        io_uring_prep_recv(&entry, descriptor_, into_.data(), into_.size(), 0);
        receiving_ = Receiving::directly;
    } else {
        io_uring_prep_recv_multishot(&entry, descriptor_, nullptr, 0, 0);
        entry.flags |= IOSQE_BUFFER_SELECT;
        entry.buf_group = uring::ProvidedBuffers::group;
        receiving_ = Receiving::multishot;
    }
    io_uring_sqe_set_data64(&entry, uring::user_data(this, Tag::receive));
}

void UringEngine::Channel::cancel_receive() {
    if (cancelling_) return;
    cancelling_ = true;
    prepare_cancel(worker_.ring(), uring::user_data(this, Tag::receive));
}

void UringEngine::Channel::received(int result, unsigned flags) noexcept {
    Hold hold(*this);
    if (receiving_ == Receiving::directly) {
        receiving_ = Receiving::nothing;
        cancelling_ = false;
        if (closed_) finish_read(Transfer{0, true});
        else if (result > 0) finish_read(Transfer{static_cast<std::size_t>(result), false});
        else if (result < 0) finish_read(Transfer{0, true});  // failed, or cancelled at the read's limit
        else {
            input_ended_ = true;
            finish_read(Transfer{0, false});
        }
        return;
    }
    if ((flags & IORING_CQE_F_BUFFER) != 0) {
        const auto buffer = static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
        if (result > 0) keep(buffer, static_cast<std::uint32_t>(result));
        else worker_.buffers().give_back(buffer);
    }
    if ((flags & IORING_CQE_F_MORE) == 0) {
        receiving_ = Receiving::nothing;
        cancelling_ = false;
    }
    if (result == 0) input_ended_ = true;
    else if (result == -ENOBUFS) starved_ = true;  // received again once a read waits
    else if (result < 0 && result != -ECANCELED) receive_failed_ = true;
    if (receiving_ == Receiving::multishot && buffers_held_ >= most_buffers_held) cancel_receive();
    serve_reader();
}

void UringEngine::Channel::serve_reader() noexcept {
    // A direct receive ends the read itself.
    if (reader_ == nullptr || receiving_ == Receiving::directly) return;
    if (closed_) {
        finish_read(Transfer{0, true});
        return;
    }
    if (const auto ready = take_received(into_)) {
        finish_read(*ready);
        return;
    }
    if (receiving_ == Receiving::nothing) start_receive();
}

void UringEngine::Channel::read_timer_ended() noexcept {
    Hold hold(*this);
    --timers_;
    // Timers end in the order they were armed: a stale one before the current one.
    if (stale_timers_ > 0) {
        --stale_timers_;
        return;
    }
    timer_running_ = false;
    if (reader_ == nullptr) return;
    if (receiving_ == Receiving::directly) cancel_receive();
    else finish_read(Transfer{0, true});
}

void UringEngine::Channel::finish_read(Transfer result) noexcept {
    if (timer_running_) {
        timer_running_ = false;
        ++stale_timers_;
        io_uring_sqe& entry = worker_.ring().next();
        io_uring_prep_timeout_remove(&entry, uring::user_data(this, Tag::read_timer), 0);
        io_uring_sqe_set_data64(&entry, uring::user_data(nullptr, Tag::ignored));
        entry.flags |= IOSQE_CQE_SKIP_SUCCESS;
    }
    Completion& waiting = *std::exchange(reader_, nullptr);
    waiting.done(waiting, result);
}

void UringEngine::Channel::write(std::string_view bytes, Completion& waiting) {
    writer_ = &waiting;
    out_ = bytes.data();
    out_size_ = bytes.size();
    out_done_ = 0;
    if (closed_ || bytes.empty()) worker_.schedule(*this);
    else send_rest(true);
}

void UringEngine::Channel::send_rest(bool fresh) {
    uring::Ring& ring = worker_.ring();
    io_uring_sqe& entry = ring.next();
    // With MSG_WAITALL the kernel goes on by itself until all of it is out.
    io_uring_prep_send(&entry, descriptor_, out_ + out_done_, out_size_ - out_done_, MSG_NOSIGNAL | MSG_WAITALL);
    io_uring_sqe_set_data64(&entry, uring::user_data(this, Tag::send));
    sending_ = true;
    // The rest of a send cut short waits for room: the turn does not count on it.
    if (fresh) ring.count_send();
}

void UringEngine::Channel::sent(int result) noexcept {
    Hold hold(*this);
    sending_ = false;
    if (result < 0) {
        finish_write(Transfer{out_done_, true});
        return;
    }
    out_done_ += static_cast<std::size_t>(result);
    if (out_done_ < out_size_ && !closed_) {
        send_rest(false);
        return;
    }
    finish_write(Transfer{out_done_, out_done_ < out_size_});
}

void UringEngine::Channel::finish_write(Transfer result) noexcept {
    Completion& waiting = *std::exchange(writer_, nullptr);
    waiting.done(waiting, result);
}

void UringEngine::Channel::run_scheduled() noexcept {
    Hold hold(*this);
    scheduled = false;
    if (writer_ != nullptr && !sending_) finish_write(Transfer{0, closed_});
    serve_reader();
}

void UringEngine::Channel::shutdown_send() noexcept {
    // Not through the ring: the kernel runs a queued shutdown on a thread of
    // its own, which might find the descriptor closed and reused by then.
    if (!closed_) ::shutdown(descriptor_, SHUT_WR);
}

void UringEngine::Channel::close() noexcept {
    if (!closed_) {
        closed_ = true;
        if (receiving_ != Receiving::nothing) cancel_receive();
        if (reader_ != nullptr && receiving_ != Receiving::directly) worker_.schedule(*this);
    }
    settle();
}

void UringEngine::Channel::release() noexcept {
    released_ = true;
    if (!worker_.is_current()) {
        // Never served: it was handed on with nothing started.
        ::close(descriptor_);
        delete this;
        return;
    }
    if (kernel_holds() || scheduled || holds_ > 0) {
        orphan_ = true;
        worker_.add_orphan(*this);
    }
    close();
}

void UringEngine::Channel::settle() noexcept {
    if (closed_ && !descriptor_closed_ && !kernel_holds()) {
        // Through the ring, behind everything queued for this descriptor.
        io_uring_sqe& entry = worker_.ring().next();
        io_uring_prep_close(&entry, descriptor_);
        io_uring_sqe_set_data64(&entry, uring::user_data(nullptr, Tag::ignored));
        entry.flags |= IOSQE_CQE_SKIP_SUCCESS;
        descriptor_closed_ = true;
    }
    if (released_ && descriptor_closed_ && holds_ == 0 && !scheduled) {
        if (orphan_) worker_.remove_orphan(*this);
        delete this;
    }
}

void UringEngine::Channel::abandon() noexcept {
    if (!descriptor_closed_) ::close(descriptor_);
    delete this;
}

std::string UringEngine::Channel::peer_address() const {
    if (descriptor_closed_) return {};
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getpeername(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    constexpr std::size_t path_offset = offsetof(sockaddr_un, sun_path);
    if (length <= path_offset) return {};
    std::size_t size = length - path_offset;
    if (address.sun_path[size - 1] == '\0') --size;
    return std::string(address.sun_path, size);
}

// ---------------------------------------------------------------------------

UringEngine::Worker::Worker(UringEngine& engine, std::size_t index, ReceiveBuffers shape)
    : engine_(engine), index_(index), ring_(submission_entries, completion_entries),
      buffers_(ring_, shape.count, shape.size), wake_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_event_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    posted_.reserve(64);
    running_.reserve(64);
}

UringEngine::Worker::~Worker() {
    stop();
    while (orphans_ != nullptr) {
        Channel* orphan = orphans_;
        orphans_ = orphan->next_orphan;
        orphan->abandon();
    }
    ::close(wake_event_);
}

void UringEngine::Worker::start() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    state_changed_.wait(lock, [this] { return state_ != State::idle; });
}

void UringEngine::Worker::stop() {
    if (!thread_.joinable()) return;
    stop_asked_.store(true, std::memory_order_release);
    signal_event();
    thread_.join();
}

void UringEngine::Worker::run() {
    current_ = this;
    ring_.enable();
    arm_wake_event();
    {
        std::lock_guard lock(mutex_);
        state_ = State::running;
    }
    state_changed_.notify_all();
    while (!stop_asked_.load(std::memory_order_acquire)) {
        run_posted();
        run_scheduled();
        ring_.submit_and_wait(!has_posts() && scheduled_first_ == nullptr);
        ring_.reap([this](const uring::Completed& completed) { dispatch(completed); });
    }
    // What was posted still runs, so that nobody waits for it in vain.
    std::vector<Posted> left;
    {
        std::lock_guard lock(mutex_);
        state_ = State::stopped;
        left.swap(posted_);
    }
    for (const Posted& posted : left) posted.run(posted.argument);
    current_ = nullptr;
}

void UringEngine::Worker::post(void (*job)(void*), void* argument) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(Posted{job, argument});
    }
    // The loop looks at its posts before it waits.
    if (is_current()) return;
    if (woken_.exchange(true, std::memory_order_acq_rel)) return;
    wake(*this);
}

template <typename Instead>
bool UringEngine::Worker::post_while_running(void (*job)(void*), void* argument, Instead&& instead) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::running) {
            instead();
            return false;
        }
        posted_.push_back(Posted{job, argument});
    }
    if (!woken_.exchange(true, std::memory_order_acq_rel)) wake(*this);
    return true;
}

bool UringEngine::Worker::has_posts() {
    std::lock_guard lock(mutex_);
    return !posted_.empty();
}

void UringEngine::Worker::run_posted() {
    woken_.store(false, std::memory_order_release);
    {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        running_.swap(posted_);
    }
    for (const Posted& posted : running_) posted.run(posted.argument);
    running_.clear();
}

void UringEngine::Worker::schedule(Channel& channel) noexcept {
    if (channel.scheduled) return;
    channel.scheduled = true;
    channel.next_scheduled = nullptr;
    if (scheduled_last_ == nullptr) scheduled_first_ = &channel;
    else scheduled_last_->next_scheduled = &channel;
    scheduled_last_ = &channel;
}

void UringEngine::Worker::run_scheduled() {
    // What this schedules anew waits for the next turn.
    Channel* next = std::exchange(scheduled_first_, nullptr);
    scheduled_last_ = nullptr;
    while (next != nullptr) {
        Channel& channel = *next;
        next = channel.next_scheduled;
        channel.run_scheduled();
    }
}

void UringEngine::Worker::add_orphan(Channel& channel) noexcept {
    channel.previous_orphan = nullptr;
    channel.next_orphan = orphans_;
    if (orphans_ != nullptr) orphans_->previous_orphan = &channel;
    orphans_ = &channel;
}

void UringEngine::Worker::remove_orphan(Channel& channel) noexcept {
    if (channel.previous_orphan != nullptr) channel.previous_orphan->next_orphan = channel.next_orphan;
    else orphans_ = channel.next_orphan;
    if (channel.next_orphan != nullptr) channel.next_orphan->previous_orphan = channel.previous_orphan;
}

void UringEngine::Worker::arm_wake_event() {
    io_uring_sqe& entry = ring_.next();
    io_uring_prep_read(&entry, wake_event_, &wake_count_, sizeof wake_count_, 0);
    io_uring_sqe_set_data64(&entry, uring::user_data(this, Tag::wake));
}

void UringEngine::Worker::wake(Worker& target) {
    Worker* here = current_;
    if (here == nullptr || &here->engine_ != &target.engine_) {
        target.signal_event();
        return;
    }
    io_uring_sqe& entry = here->ring_.next();
    io_uring_prep_msg_ring(&entry, target.ring_.descriptor(), 0, uring::user_data(nullptr, Tag::wake), 0);
    io_uring_sqe_set_data64(&entry, uring::user_data(&target, Tag::wake_failed));
    entry.flags |= IOSQE_CQE_SKIP_SUCCESS;
}

void UringEngine::Worker::signal_event() noexcept { ::eventfd_write(wake_event_, 1); }

// ---------------------------------------------------------------------------

// The connections that a multishot accept on the first worker's ring has
// taken from a listening socket, and the task that waits for the next.
//
// The kernel reads the descriptor limit when an accept is armed, so an armed
// accept would go on past a limit lowered later: a turn that accepted
// something cancels the accept, and the accept is armed afresh once the
// cancelled one has ended. Never two at once: beside one that is being
// cancelled, a fresh accept can miss the wake-up of the next connection.
class UringEngine::AcceptQueue {
public:
    AcceptQueue(Worker& worker, int descriptor) : worker_(worker), descriptor_(descriptor) {}
    ~AcceptQueue() { close_taken(); }
    AcceptQueue(const AcceptQueue&) = delete;
    AcceptQueue& operator=(const AcceptQueue&) = delete;

    // Waits for the next accepted descriptor, or the negated code of the failure.
    class Next {
    public:
        explicit Next(AcceptQueue& queue) noexcept : queue_(queue) {}
        bool await_ready() noexcept { return queue_.take(result_); }
        void await_suspend(std::coroutine_handle<> task) {
            queue_.waiter_ = task;
            queue_.waiter_result_ = &result_;
            if (!queue_.armed_) queue_.arm();
        }
        int await_resume() const noexcept { return result_; }

    private:
        AcceptQueue& queue_;
        int result_ = 0;
    };

    Next next() noexcept { return Next(*this); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    void accepted(int result, unsigned flags);
    // From any thread; returns once the accept has let go of the socket, which is then closed.
    int close() noexcept;

private:
    bool take(int& result) noexcept;
    void arm();
    void renew_later();
    void renew();
    void hand_on(int result);
    int close_here() noexcept;
    void close_taken() noexcept;
    int close_descriptor() noexcept { return ::close(descriptor_) == 0 ? 0 : errno; }

    Worker& worker_;
    const int descriptor_;
    std::atomic<bool> closed_{false};
    bool armed_ = false;
    bool renewing_ = false;  // the armed accept is being cancelled, to be armed afresh
    bool renewal_posted_ = false;
    std::coroutine_handle<> waiter_;
    int* waiter_result_ = nullptr;
    std::vector<int> taken_;  // accepted or failed before a task waited
    std::size_t next_taken_ = 0;
};

bool UringEngine::AcceptQueue::take(int& result) noexcept {
    if (closed()) {
        result = -EBADF;
        return true;
    }
    if (next_taken_ == taken_.size()) return false;
    result = taken_[next_taken_++];
    if (next_taken_ == taken_.size()) {
        taken_.clear();
        next_taken_ = 0;
    }
    return true;
}

void UringEngine::AcceptQueue::arm() {
    io_uring_sqe& entry = worker_.ring().next();
    io_uring_prep_multishot_accept(&entry, descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(&entry, uring::user_data(this, Tag::accept));
    armed_ = true;
}

void UringEngine::AcceptQueue::renew_later() {
    if (std::exchange(renewal_posted_, true)) return;
    // Posted to its own worker: it runs before the turn's wait.
    worker_.post([](void* queue) { static_cast<AcceptQueue*>(queue)->renew(); }, this);
}

void UringEngine::AcceptQueue::renew() {
    renewal_posted_ = false;
    if (closed() || !armed_ || renewing_) return;
    renewing_ = true;
    prepare_cancel(worker_.ring(), uring::user_data(this, Tag::accept));
}

void UringEngine::AcceptQueue::accepted(int result, unsigned flags) {
    const bool ended = (flags & IORING_CQE_F_MORE) == 0;
    if (ended) armed_ = false;
    if (closed()) {
        if (result >= 0) ::close(result);
        // The waiting task hears of the close once the accept has ended.
        if (ended) hand_on(-EBADF);
        return;
    }
    if (ended && std::exchange(renewing_, false) && result == -ECANCELED) {
        // Its own cancel ended it: armed afresh, with the limit of now.
        if (waiter_) arm();
        return;
    }
    if (result >= 0 && !ended) renew_later();
    hand_on(result);
}

void UringEngine::AcceptQueue::hand_on(int result) {
    if (!waiter_) {
        if (!closed()) taken_.push_back(result);
        return;
    }
    *waiter_result_ = result;
    run_tasks(std::exchange(waiter_, {}));
}

int UringEngine::AcceptQueue::close() noexcept {
    if (worker_.is_current()) return close_here();
    // Shared with the first worker, which may answer after the wait below gave up.
    struct Request {
        explicit Request(AcceptQueue& closing) noexcept : queue(closing) {}
        AcceptQueue& queue;
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        int result = 0;
    };
    std::shared_ptr<Request> request;
    try {
        request = std::make_shared<Request>(*this);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    auto* kept = new (std::nothrow) std::shared_ptr<Request>(request);
    if (kept == nullptr) return ENOMEM;
    const bool posted = worker_.post_while_running(
        [](void* argument) {
            const std::unique_ptr<std::shared_ptr<Request>> held(static_cast<std::shared_ptr<Request>*>(argument));
            Request& asked = **held;
            const int result = asked.queue.close_here();
            std::lock_guard lock(asked.mutex);
            asked.result = result;
            asked.done = true;
            asked.answered.notify_one();
        },
        kept, [this] { closed_.store(true, std::memory_order_release); });
    if (!posted) {
        delete kept;
        // With no loop running, no accept is armed.
        return close_descriptor();
    }
    // The first worker may itself wait for a lock that the caller holds (a
    // serve loop that ends while the server stops): past a while this
    // returns, and the worker finishes the close once it runs again.
    std::unique_lock lock(request->mutex);
    request->answered.wait_for(lock, longest_close_wait, [&] { return request->done; });
    return request->result;
}

int UringEngine::AcceptQueue::close_here() noexcept {
    closed_.store(true, std::memory_order_release);
    close_taken();
    if (armed_) {
        // Submitted now: once the kernel has taken the cancel, the accept
        // takes no more connections; the task waiting on it hears of the
        // close from its last completion.
        if (!renewing_) prepare_cancel(worker_.ring(), uring::user_data(this, Tag::accept));
        worker_.ring().submit();
    }
    return close_descriptor();
}

void UringEngine::AcceptQueue::close_taken() noexcept {
    for (std::size_t i = next_taken_; i < taken_.size(); ++i) {
        if (taken_[i] >= 0) ::close(taken_[i]);
    }
    taken_.clear();
    next_taken_ = 0;
}

class UringEngine::AttachedListener final : public ListenerAttachment {
public:
    explicit AttachedListener(AcceptQueue& queue) noexcept : queue_(queue) {}
    ~AttachedListener() override {
        if (!closed_) queue_.close();
    }

    int close() noexcept override {
        closed_ = true;
        return queue_.close();
    }

    AcceptQueue& queue() noexcept { return queue_; }

private:
    AcceptQueue& queue_;
    bool closed_ = false;
};

// ---------------------------------------------------------------------------

bool UringEngine::granted() noexcept { return uring::rings_granted(); }

UringEngine::UringEngine(unsigned workers) : UringEngine(workers, ReceiveBuffers{}) {}

UringEngine::UringEngine(unsigned workers, ReceiveBuffers buffers) {
    const unsigned count = workers == 0 ? 1 : workers;
    for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>(*this, i, buffers));
}

UringEngine::~UringEngine() { stop(); }

std::size_t UringEngine::index_of(const Worker& worker) noexcept { return worker.index(); }

void UringEngine::start() {
    if (std::exchange(started_, true)) return;
    for (auto& worker : workers_) worker->start();
}

void UringEngine::stop() {
    for (auto& worker : workers_) worker->stop();
}

void UringEngine::post(Worker& worker, void (*run)(void*), void* argument) { worker.post(run, argument); }

void UringEngine::pause(Worker& worker, std::chrono::milliseconds length, Completion& waiting) {
    worker.ring().prepare_timeout(length, uring::user_data(&waiting, Tag::pause));
}

std::unique_ptr<ListenerAttachment> UringEngine::attach_listener(platform::NativeSocket socket, int&) {
    auto queue = std::make_unique<AcceptQueue>(worker(0), socket);
    AcceptQueue& attached = *queue;
    {
        std::lock_guard lock(accept_queues_mutex_);
        accept_queues_.push_back(std::move(queue));
    }
    return std::make_unique<AttachedListener>(attached);
}

Task<Accepted<UringEngine::Socket>> UringEngine::accept(Listener& listener, Worker& target) {
    AcceptQueue& queue = static_cast<AttachedListener&>(listener.attachment()).queue();
    for (;;) {
        const int result = co_await queue.next();
        if (result >= 0) {
            auto socket = Socket::adopt(target, result);
            if (socket) co_return Accepted<Socket>{std::move(socket), std::nullopt, false};
            // Without memory for it, the connection is closed unanswered.
            ::close(result);
            continue;
        }
        const int failed = -result;
        const bool closed = queue.closed() || failed == ECANCELED || failed == EBADF;
        auto outcome = failed_accept<Socket>(listener, failed, closed);
        if (outcome) co_return std::move(*outcome);
    }
}

// ---------------------------------------------------------------------------

std::optional<UringEngine::Socket> UringEngine::Socket::adopt(Worker& worker, platform::NativeSocket connected) {
    try {
        return Socket(*new Channel(worker, connected));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

UringEngine::Socket::Socket(Socket&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}

UringEngine::Socket::~Socket() {
    if (channel_ != nullptr) channel_->release();
}

std::optional<Transfer> UringEngine::Socket::try_read(std::span<char> into) noexcept {
    return channel_->try_read(into);
}

void UringEngine::Socket::read(std::span<char> into, Completion& waiting) { channel_->read(into, waiting); }

void UringEngine::Socket::read_for(std::span<char> into, std::chrono::milliseconds limit, Completion& waiting) {
    channel_->read_for(into, limit, waiting);
}

void UringEngine::Socket::write(std::string_view bytes, Completion& waiting) { channel_->write(bytes, waiting); }

void UringEngine::Socket::shutdown_send() noexcept { channel_->shutdown_send(); }

void UringEngine::Socket::close() noexcept { channel_->close(); }

std::string UringEngine::Socket::peer_address() const { return channel_->peer_address(); }

UringEngine::Worker& UringEngine::Socket::worker() const noexcept { return channel_->worker(); }

// ---------------------------------------------------------------------------

void UringEngine::Worker::dispatch(const uring::Completed& completed) {
    switch (uring::tag_of(completed.data)) {
        case Tag::ignored:
            break;
        case Tag::wake:
            // A message carries no object; the event's read is armed again.
            if (uring::object_of<Worker>(completed.data) == this && completed.result >= 0) arm_wake_event();
            break;
        case Tag::receive:
            uring::object_of<Channel>(completed.data)->received(completed.result, completed.flags);
            break;
        case Tag::send:
            uring::object_of<Channel>(completed.data)->sent(completed.result);
            break;
        case Tag::read_timer:
            uring::object_of<Channel>(completed.data)->read_timer_ended();
            break;
        case Tag::pause: {
            Completion& waiting = *uring::object_of<Completion>(completed.data);
            waiting.done(waiting, Transfer{});
            break;
        }
        case Tag::accept:
            uring::object_of<AcceptQueue>(completed.data)->accepted(completed.result, completed.flags);
            break;
        case Tag::wake_failed:
            uring::object_of<Worker>(completed.data)->signal_event();
            break;
    }
}

}  // namespace vorn::io
