/*
 * Runs the I/O engine on Asio: a fixed set of workers, each an io_context run by its own thread
 * and kept from running out of work by a guard. Posts, timers, reads and writes complete on the
 * context they are bound to and report a Transfer to a Completion. Each Socket builds an Asio
 * local stream socket in place inside its own storage. On Windows an accept builds the incoming
 * socket by hand, runs AcceptEx through the listener's completion port, updates the accept context
 * and attaches the result to the target worker, with hooks for tests to inject a failure at a
 * step. Elsewhere async_accept goes straight onto the target worker's socket, and failed_accept
 * decides whether to report or try again.
 */
#include "io/asio_engine.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#if defined(_WIN32)
#include <asio/windows/overlapped_ptr.hpp>
#include <mswsock.h>

#include <atomic>
#endif

#include <new>
#include <thread>
#include <utility>

#include "platform/system.hpp"

namespace vorn::io {

namespace {

using Protocol = asio::local::stream_protocol;
// Bound to one I/O context: a smaller handle than one bound to any executor.
using StreamSocket = asio::basic_stream_socket<Protocol, asio::io_context::executor_type>;

Transfer transfer(const asio::error_code& failed, std::size_t bytes) noexcept {
    // End of stream counts as a clean zero-byte transfer; any other error sets the failure flag
    // alongside the bytes counted.
    if (failed == asio::error::eof) return Transfer{0, false};
    return Transfer{bytes, static_cast<bool>(failed)};
}

}  // namespace

class AsioEngine::Worker {
public:
    // The concurrency hint of 1 matches the single thread that runs each context; the work guard
    // keeps run() from returning while no operation is pending.
    explicit Worker(std::size_t index) : index_(index), context_(1), keep_running_(context_.get_executor()) {
        // A context makes its reactor, with descriptors of its own, for its
        // first socket; made now, that cannot fail later for want of descriptors.
        StreamSocket{context_};
    }

    std::size_t index() const noexcept { return index_; }
    asio::io_context& context() noexcept { return context_; }

    void start() {
        thread_ = std::thread([this] { context_.run(); });
    }
    void stop() {
        // Stopping then joining; the joinable check lets this run for a worker never started and
        // again from the engine's destructor after an explicit stop.
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::size_t index_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    std::thread thread_;
};

namespace {

// The object was built with placement new inside the byte storage, so the pointer is laundered
// before use.
StreamSocket& stream(std::byte* storage) noexcept { return *std::launder(reinterpret_cast<StreamSocket*>(storage)); }

class AsioListener final : public ListenerAttachment {
public:
    AsioListener(asio::io_context& context) : acceptor(context) {}

    int close() noexcept override {
        asio::error_code failed;
        acceptor.close(failed);
        // 0 when the close succeeded, else the Asio error value.
        return failed.value();
    }

    Protocol::acceptor acceptor;
#if defined(_WIN32)
    // Of the listening socket, for the sockets that its accepts make.
    int family = AF_UNSPEC;
#endif
};

#if defined(_WIN32)

// A code of 0 means no failure is due; the step says where a non-zero code applies.
std::atomic<AcceptStep> injected_step{AcceptStep::socket};
std::atomic<int> injected_code{0};

// The failure that a test made due at `step`, taken once; else 0.
int injected_failure(AcceptStep step) noexcept {
    // The exchange hands the code to exactly one caller: a racing second caller gets 0.
    if (injected_code.load(std::memory_order_acquire) == 0 || injected_step.load(std::memory_order_acquire) != step) {
        return 0;
    }
    return injected_code.exchange(0, std::memory_order_acq_rel);
}

// Why the step failed: its name (but for the attach, which has none) and the system's reason.
std::string step_cause(AcceptStep step, int code) {
    switch (step) {
        case AcceptStep::socket:
            return "socket: " + platform::os_reason(code);
        case AcceptStep::acceptex:
            return platform::accept_cause(code);
        case AcceptStep::setsockopt:
            return "setsockopt: " + platform::os_reason(code);
        case AcceptStep::attach:
            break;
    }
    // The attach step falls through to a bare reason.
    return platform::os_reason(code);
}

// The first two steps of an accept, done under the listener's lock: a socket
// for the incoming connection, of the listening socket's family, overlapped
// and not inherited by child processes, and AcceptEx on it, which completes
// through the listener's completion port.
class AcceptExOnto {
public:
    explicit AcceptExOnto(ListeningSocket& listener) noexcept : listener_(listener) {}
    AcceptExOnto(const AcceptExOnto&) = delete;
    AcceptExOnto& operator=(const AcceptExOnto&) = delete;
    ~AcceptExOnto() {
        // Closes the incoming socket on every path that did not release it, including each retried
        // accept.
        if (accepted_ != INVALID_SOCKET) ::closesocket(accepted_);
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> task) {
        const bool started = listener_.while_open(
            [&](ListenerAttachment& attachment) { start(static_cast<AsioListener&>(attachment), task); });
        // Closed already: the task goes on at once, and finds the listener closed.
        if (!started) {
            failed_ = WSAENOTSOCK;
            task_detail::next_to_run = task;
        }
    }
    void await_resume() const noexcept {}

    // The step that failed and the system's code, or 0 once both steps are done.
    AcceptStep failed_step() const noexcept { return step_; }
    int failure() const noexcept { return failed_; }

    SOCKET accepted() const noexcept { return accepted_; }
    SOCKET listening() const noexcept { return listening_; }
    // Hands the accepted socket on to its new owner.
    void release() noexcept { accepted_ = INVALID_SOCKET; }

private:
    void start(AsioListener& listener, std::coroutine_handle<> task) {
        listening_ = listener.acceptor.native_handle();
        // An injected failure skips the real WSASocketW call; step_ is still socket, so the
        // failure reports that step.
        failed_ = injected_failure(AcceptStep::socket);
        if (failed_ == 0) {
            accepted_ = ::WSASocketW(listener.family, SOCK_STREAM, 0, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
            if (accepted_ == INVALID_SOCKET) failed_ = ::WSAGetLastError();
        }
        if (failed_ != 0) {
            // No overlapped operation was started, so nothing will complete through the port and
            // the task is resumed directly.
            task_detail::next_to_run = task;
            return;
        }
        // Set before AcceptEx, so its own failures and those its completion reports are both
        // attributed to it.
        step_ = AcceptStep::acceptex;
        asio::windows::overlapped_ptr operation(listener.acceptor.get_executor(),
                                                [this, task](const asio::error_code& failed, std::size_t) {
                                                    // The handler runs on the acceptor's executor once
                                                    // the port reports the operation, records the code
                                                    // and resumes the task.
                                                    failed_ = failed.value();
                                                    run_tasks(task);
                                                });
        int code = injected_failure(AcceptStep::acceptex);
        DWORD received = 0;
        if (code == 0 &&
            !::AcceptEx(listening_, accepted_, addresses_, 0, address_room, address_room, &received, operation.get())) {
            code = ::WSAGetLastError();
        }
        // Taken at once or under way, it completes through the port all the same.
        if (code == 0 || code == WSA_IO_PENDING) {
            // Pending or done at once, the operation now owns the OVERLAPPED, and the port
            // delivers its completion to the handler.
            operation.release();
        } else {
            // A failure at the start is still reported through the same handler, which resumes the
            // task with that code.
            operation.complete(asio::error_code(code, asio::system_category()), 0);
        }
    }

    // AcceptEx writes both addresses, each with 16 bytes more than the largest.
    static constexpr DWORD address_room = sizeof(sockaddr_storage) + 16;

    ListeningSocket& listener_;
    SOCKET listening_ = INVALID_SOCKET;
    SOCKET accepted_ = INVALID_SOCKET;
    AcceptStep step_ = AcceptStep::socket;
    int failed_ = 0;
    char addresses_[2 * address_room];
};

#else

// Waits for one accept onto a socket of the target worker.
class AcceptOnto {
public:
    AcceptOnto(ListeningSocket& listener, StreamSocket& peer) noexcept : listener_(listener), peer_(peer) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> task) {
        const bool started = listener_.while_open([&](ListenerAttachment& attachment) {
            static_cast<AsioListener&>(attachment)
                .acceptor.async_accept(peer_, [this, task](const asio::error_code& failed) {
                    failed_ = failed;
                    run_tasks(task);
                });
        });
        // Closed already: the task goes on at once, with the closed failure.
        if (!started) {
            failed_ = asio::error::bad_descriptor;
            task_detail::next_to_run = task;
        }
    }
    asio::error_code await_resume() const noexcept { return failed_; }

private:
    ListeningSocket& listener_;
    StreamSocket& peer_;
    asio::error_code failed_;
};

#endif

}  // namespace

AsioEngine::AsioEngine(unsigned workers) {
    // A count of zero still makes one worker.
    const unsigned count = workers == 0 ? 1 : workers;
    for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>(i));
}

AsioEngine::~AsioEngine() { stop(); }

std::size_t AsioEngine::index_of(const Worker& worker) noexcept { return worker.index(); }

void AsioEngine::start() {
    // Only the first call starts the threads.
    if (std::exchange(started_, true)) return;
    for (auto& worker : workers_) worker->start();
}

void AsioEngine::stop() {
    for (auto& worker : workers_) worker->stop();
}

void AsioEngine::post(Worker& worker, void (*run)(void*), void* argument) {
    // The argument is passed on as it is, so it must stay valid until run has used it on the
    // worker's thread.
    asio::post(worker.context(), [run, argument] { run(argument); });
}

void AsioEngine::pause(Worker& worker, std::chrono::milliseconds length, Completion& waiting) {
    // The timer is moved into its own handler, so it lives until the wait ends; a cancelled or
    // failed wait still reports an empty Transfer.
    auto timer = std::make_unique<asio::steady_timer>(worker.context(), length);
    auto& started = *timer;
    started.async_wait(
        [timer = std::move(timer), &waiting](const asio::error_code&) { waiting.done(waiting, Transfer{}); });
}

std::unique_ptr<ListenerAttachment> AsioEngine::attach_listener(platform::NativeSocket socket, int& failed) {
    // Bound to worker 0's context, so accept completions run there.
    auto attached = std::make_unique<AsioListener>(worker(0).context());
#if defined(_WIN32)
    sockaddr_storage bound{};
    int bound_length = sizeof bound;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
        failed = ::WSAGetLastError();
        return nullptr;
    }
    // Kept so that each incoming socket is made with the listening socket's family.
    attached->family = bound.ss_family;
#endif
    asio::error_code attach_failed;
    attached->acceptor.assign(Protocol(), socket, attach_failed);
    if (attach_failed) {
        // On failure the code goes out through `failed` and no attachment is returned.
        failed = attach_failed.value();
        return nullptr;
    }
    return attached;
}

#if defined(_WIN32)

Task<Accepted<AsioEngine::Socket>> AsioEngine::accept(ListeningSocket& listener, Worker& target) {
    // One peer is made on the target worker and reused by every retry.
    Socket peer(target);
    for (;;) {
        AcceptExOnto accepting(listener);
        co_await accepting;
        AcceptStep step = accepting.failed_step();
        int failed = accepting.failure();
        if (failed == 0) {
            step = AcceptStep::setsockopt;
            failed = injected_failure(step);
            const SOCKET listening = accepting.listening();
            // SO_UPDATE_ACCEPT_CONTEXT gives the accepted socket the listening socket's state,
            // which functions such as shutdown and getpeername need on Windows.
            if (failed == 0 && ::setsockopt(accepting.accepted(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                                            reinterpret_cast<const char*>(&listening), sizeof listening) != 0) {
                failed = ::WSAGetLastError();
            }
        }
        if (failed == 0) {
            step = AcceptStep::attach;
            failed = injected_failure(step);
            asio::error_code attach_failed;
            if (failed == 0) stream(peer.storage_).assign(Protocol(), accepting.accepted(), attach_failed);
            if (attach_failed) failed = attach_failed.value();
            if (failed == 0) {
                // Released so that the destructor of `accepting` does not close the socket now
                // owned by `peer`.
                accepting.release();
                co_return Accepted<Socket>{std::move(peer), std::nullopt, false};
            }
        }
        // A closed listener outweighs any step's error: it is reported with the closed cause and
        // never as temporary.
        if (listener.closed())
            co_return Accepted<Socket>{std::nullopt, listener.failure("accept", closed_cause), false};
        // Codes that only mean one incoming connection was dropped retry with a fresh socket; the
        // dropped one is closed as `accepting` goes out of scope.
        if (step == AcceptStep::acceptex && platform::accept_drops_connection(failed)) continue;
        co_return Accepted<Socket>{std::nullopt, listener.failure("accept", step_cause(step, failed)),
                                   platform::accept_failure_is_temporary(failed)};
    }
}

void detail::fail_next_accept(AcceptStep step, int code) noexcept {
    // The step is stored before the code, and the code is loaded first with acquire, so a reader
    // that sees the new code also sees its step.
    injected_step.store(step, std::memory_order_release);
    injected_code.store(code, std::memory_order_release);
}

#else

Task<Accepted<AsioEngine::Socket>> AsioEngine::accept(ListeningSocket& listener, Worker& target) {
    Socket peer(target);
    for (;;) {
        const asio::error_code failed = co_await AcceptOnto(listener, stream(peer.storage_));
        if (!failed) co_return Accepted<Socket>{std::move(peer), std::nullopt, false};
        const bool closed =
            failed == asio::error::operation_aborted || failed == asio::error::bad_descriptor || listener.closed();
        auto outcome = failed_accept<Socket>(listener, failed.value(), closed);
        // An empty optional from failed_accept means the failure is passed over and the accept is
        // tried again.
        if (outcome) co_return std::move(*outcome);
    }
}

#endif

AsioEngine::Socket::Socket(Worker& worker) noexcept : worker_(&worker) {
    static_assert(sizeof(StreamSocket) <= storage_size && alignof(StreamSocket) <= alignof(std::max_align_t));
    // Built in place here and destroyed explicitly by the destructor; every Socket holds a live
    // StreamSocket.
    new (storage_) StreamSocket(worker.context());
}

AsioEngine::Socket::Socket(Socket&& other) noexcept : worker_(other.worker_) {
    // The moved-from Socket keeps a moved-from StreamSocket, which its own destructor still
    // destroys.
    new (storage_) StreamSocket(std::move(stream(other.storage_)));
}

AsioEngine::Socket::~Socket() { stream(storage_).~StreamSocket(); }

std::optional<AsioEngine::Socket> AsioEngine::Socket::adopt(Worker& worker, platform::NativeSocket connected) {
    Socket socket(worker);
    asio::error_code failed;
    stream(socket.storage_).assign(Protocol(), connected, failed);
    // When assign fails, the Socket made here is destroyed and no Socket is returned.
    if (failed) return std::nullopt;
    return socket;
}

void AsioEngine::Socket::read(std::span<char> into, Completion& waiting) {
    stream(storage_).async_read_some(asio::buffer(into.data(), into.size()),
                                     [&waiting](const asio::error_code& failed, std::size_t received) {
                                         waiting.done(waiting, transfer(failed, received));
                                     });
}

void AsioEngine::Socket::read_for(std::span<char> into, std::chrono::milliseconds limit, Completion& waiting) {
    // The read and its timer each end once; the waiting side hears of it
    // after both have, so that neither outlives what it refers to.
    struct TimedRead {
        TimedRead(asio::io_context& context, std::chrono::milliseconds limit, Completion& told)
            : timer(context, limit), waiting(told) {}
        void one_ended() {
            // The second of the two handlers to finish frees the state; values it still needs are
            // copied first, because delete frees the fields.
            if (--pending > 0) return;
            Completion& to_tell = waiting;
            const Transfer told = result;
            delete this;
            to_tell.done(to_tell, told);
        }
        asio::steady_timer timer;
        Completion& waiting;
        Transfer result;
        int pending = 2;
    };
    auto* timed = new TimedRead(worker_->context(), limit, waiting);
    StreamSocket& socket = stream(storage_);
    timed->timer.async_wait([timed, &socket](const asio::error_code& failed) {
        asio::error_code ignored;
        // Only an expiry cancels the read; a timer cancelled by the finished read completes with
        // an error and leaves the socket alone.
        if (!failed) socket.cancel(ignored);
        timed->one_ended();
    });
    socket.async_read_some(asio::buffer(into.data(), into.size()),
                           [timed](const asio::error_code& failed, std::size_t received) {
                               // Always set before the last one_ended, since the read handler must
                               // run before the state is freed.
                               timed->result = transfer(failed, received);
                               timed->timer.cancel();
                               timed->one_ended();
                           });
}

void AsioEngine::Socket::write(std::string_view bytes, Completion& waiting) {
    asio::async_write(stream(storage_), asio::buffer(bytes.data(), bytes.size()),
                      [&waiting](const asio::error_code& failed, std::size_t written) {
                          // async_write either sends every byte or fails, with `written` counting
                          // what was sent before the failure.
                          waiting.done(waiting, Transfer{written, static_cast<bool>(failed)});
                      });
}

void AsioEngine::Socket::shutdown_send() noexcept {
    asio::error_code ignored;
    stream(storage_).shutdown(StreamSocket::shutdown_send, ignored);
}

void AsioEngine::Socket::close() noexcept {
    asio::error_code ignored;
    stream(storage_).close(ignored);
}

std::string AsioEngine::Socket::peer_address() const {
    asio::error_code failed;
    // The const member cannot call `stream`, which takes non-const storage, so it launders a const
    // pointer itself.
    auto& socket = *std::launder(reinterpret_cast<const StreamSocket*>(storage_));
    const Protocol::endpoint peer = socket.remote_endpoint(failed);
    // An unreadable endpoint or one that is not a local socket gives an empty string.
    if (failed || peer.data()->sa_family != AF_UNIX) return {};
    return peer.path();
}

}  // namespace vorn::io
