#include "io/asio_engine.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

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
    if (failed == asio::error::eof) return Transfer{0, false};
    return Transfer{bytes, static_cast<bool>(failed)};
}

}  // namespace

class AsioEngine::Worker {
public:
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

StreamSocket& stream(std::byte* storage) noexcept { return *std::launder(reinterpret_cast<StreamSocket*>(storage)); }

class AsioListener final : public ListenerAttachment {
public:
    AsioListener(asio::io_context& context) : acceptor(context) {}

    int close() noexcept override {
        asio::error_code failed;
        acceptor.close(failed);
        return failed.value();
    }

    Protocol::acceptor acceptor;
};

// Waits for one accept onto a socket of the target worker.
class AcceptOnto {
public:
    AcceptOnto(Listener& listener, StreamSocket& peer) noexcept : listener_(listener), peer_(peer) {}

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
    Listener& listener_;
    StreamSocket& peer_;
    asio::error_code failed_;
};

}  // namespace

AsioEngine::AsioEngine(unsigned workers) {
    const unsigned count = workers == 0 ? 1 : workers;
    for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>(i));
}

AsioEngine::~AsioEngine() { stop(); }

std::size_t AsioEngine::index_of(const Worker& worker) noexcept { return worker.index(); }

void AsioEngine::start() {
    if (std::exchange(started_, true)) return;
    for (auto& worker : workers_) worker->start();
}

void AsioEngine::stop() {
    for (auto& worker : workers_) worker->stop();
}

void AsioEngine::post(Worker& worker, void (*run)(void*), void* argument) {
    asio::post(worker.context(), [run, argument] { run(argument); });
}

void AsioEngine::pause(Worker& worker, std::chrono::milliseconds length, Completion& waiting) {
    auto timer = std::make_unique<asio::steady_timer>(worker.context(), length);
    auto& started = *timer;
    started.async_wait(
        [timer = std::move(timer), &waiting](const asio::error_code&) { waiting.done(waiting, Transfer{}); });
}

std::unique_ptr<ListenerAttachment> AsioEngine::attach_listener(platform::NativeSocket socket, int& failed) {
    auto attached = std::make_unique<AsioListener>(worker(0).context());
    asio::error_code attach_failed;
    attached->acceptor.assign(Protocol(), socket, attach_failed);
    if (attach_failed) {
        failed = attach_failed.value();
        return nullptr;
    }
    return attached;
}

Task<Accepted<AsioEngine::Socket>> AsioEngine::accept(Listener& listener, Worker& target) {
    Socket peer(target);
    for (;;) {
        const asio::error_code failed = co_await AcceptOnto(listener, stream(peer.storage_));
        if (!failed) co_return Accepted<Socket>{std::move(peer), std::nullopt, false};
        const bool closed =
            failed == asio::error::operation_aborted || failed == asio::error::bad_descriptor || listener.closed();
        if (closed) co_return Accepted<Socket>{std::nullopt, listener.failure("accept", closed_cause), false};
        if (!platform::accept_drops_connection(failed.value())) {
            co_return Accepted<Socket>{std::nullopt, listener.failure("accept", platform::accept_cause(failed.value())),
                                       platform::accept_failure_is_temporary(failed.value())};
        }
    }
}

AsioEngine::Socket::Socket(Worker& worker) noexcept : worker_(&worker) {
    static_assert(sizeof(StreamSocket) <= storage_size && alignof(StreamSocket) <= alignof(std::max_align_t));
    new (storage_) StreamSocket(worker.context());
}

AsioEngine::Socket::Socket(Socket&& other) noexcept : worker_(other.worker_) {
    new (storage_) StreamSocket(std::move(stream(other.storage_)));
}

AsioEngine::Socket::~Socket() { stream(storage_).~StreamSocket(); }

std::optional<AsioEngine::Socket> AsioEngine::Socket::adopt(Worker& worker, platform::NativeSocket connected) {
    Socket socket(worker);
    asio::error_code failed;
    stream(socket.storage_).assign(Protocol(), connected, failed);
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
        if (!failed) socket.cancel(ignored);
        timed->one_ended();
    });
    socket.async_read_some(asio::buffer(into.data(), into.size()),
                           [timed](const asio::error_code& failed, std::size_t received) {
                               timed->result = transfer(failed, received);
                               timed->timer.cancel();
                               timed->one_ended();
                           });
}

void AsioEngine::Socket::write(std::string_view bytes, Completion& waiting) {
    asio::async_write(stream(storage_), asio::buffer(bytes.data(), bytes.size()),
                      [&waiting](const asio::error_code& failed, std::size_t written) {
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
    asio::error_code ignored;
    auto& socket = *std::launder(reinterpret_cast<const StreamSocket*>(storage_));
    return socket.remote_endpoint(ignored).path();
}

}  // namespace vorn::io
