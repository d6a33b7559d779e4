#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/completion.hpp"
#include "io/listener.hpp"
#include "io/task.hpp"
#include "platform/unix_socket.hpp"

namespace vorn::io {

// The portable engine, on Asio: one I/O context and thread per worker, so
// that each connection lives on one thread and needs no lock of its own.
// Reads and writes are completion-style: overlapped operations on the
// completion port on Windows, the epoll reactor on Linux.
class AsioEngine {
public:
    class Worker;
    class Socket;

    explicit AsioEngine(unsigned workers);
    ~AsioEngine();
    AsioEngine(const AsioEngine&) = delete;
    AsioEngine& operator=(const AsioEngine&) = delete;

    std::size_t size() const noexcept { return workers_.size(); }
    Worker& worker(std::size_t index) noexcept { return *workers_[index]; }
    static std::size_t index_of(const Worker& worker) noexcept;

    // Starts the worker threads, the first one first; later calls do nothing.
    void start();
    // Stops every worker and waits for its thread to end.
    void stop();

    // Runs `run(argument)` on the worker's thread, after what was posted
    // before; a post before the start waits for it.
    void post(Worker& worker, void (*run)(void* argument), void* argument);

    // Tells `waiting` once `length` has passed, on the worker's thread.
    void pause(Worker& worker, std::chrono::milliseconds length, Completion& waiting);

    // Attaches a listening socket to the first worker, which accepts on it;
    // nothing, with the system's code in `failed`, when that fails.
    std::unique_ptr<ListenerAttachment> attach_listener(platform::NativeSocket socket, int& failed);

    // Accepts the next connection on `listener`, which this engine attached, onto `target`.
    Task<Accepted<Socket>> accept(ListeningSocket& listener, Worker& target);

private:
    std::vector<std::unique_ptr<Worker>> workers_;
    bool started_ = false;
};

// A connected stream socket served on one worker.
class AsioEngine::Socket {
public:
    // Takes over a connected socket; nothing when it cannot be attached to the worker.
    static std::optional<Socket> adopt(Worker& worker, platform::NativeSocket connected);

    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&&) = delete;
    ~Socket();

    // Asio reads as soon as a read starts, so nothing is known ahead.
    std::optional<Transfer> try_read(std::span<char>) noexcept { return std::nullopt; }
    void read(std::span<char> into, Completion& waiting);
    void read_for(std::span<char> into, std::chrono::milliseconds limit, Completion& waiting);
    void write(std::string_view bytes, Completion& waiting);
    void shutdown_send() noexcept;
    void close() noexcept;
    // The peer's path; empty when it has none, or is no Unix-domain socket.
    std::string peer_address() const;

    Worker& worker() const noexcept { return *worker_; }

private:
    friend class AsioEngine;
    explicit Socket(Worker& worker) noexcept;

    // Room for the Asio socket, which only the engine's source file names.
#if defined(_WIN32)
    static constexpr std::size_t storage_size = 200;
#else
    static constexpr std::size_t storage_size = 40;
#endif
    alignas(std::max_align_t) std::byte storage_[storage_size];
    Worker* worker_;
};

#if defined(_WIN32)
// The steps of an accept on Windows, each of which names its failures.
enum class AcceptStep {
    socket,      // the socket for the incoming connection is made
    acceptex,    // AcceptEx takes the connection
    setsockopt,  // the socket takes over the listening socket's settings
    attach,      // the socket joins the completion port of the worker that serves it
};

namespace detail {
// For tests only: the next accept that reaches `step` fails there with the
// system's error `code` instead of calling the system; a code of 0 takes
// back a failure that no accept has met yet.
void fail_next_accept(AcceptStep step, int code) noexcept;
}  // namespace detail
#endif

}  // namespace vorn::io
