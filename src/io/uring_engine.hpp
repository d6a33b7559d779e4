#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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

// The Linux engine, on io_uring: one ring and thread per worker, each
// connection served on one of them. A loop turn hands the kernel all that
// the turn's tasks started and takes back what has ended in one system
// call. Receives are multishot, into a ring of buffers that the worker
// provides; the first worker accepts and hands connections to the others.
class UringEngine {
public:
    class Worker;
    class Socket;

    // The provided buffers that each worker receives into. The kernel takes
    // them in ring order, so all of them are in use by turns: few enough to
    // stay in the cache, and enough that a connection rarely finds none (it
    // then receives straight into its reader's room).
    struct ReceiveBuffers {
        unsigned count = 128;  // a power of two
        unsigned size = 2048;
    };

    // Whether this kernel grants what the engine needs: io_uring neither
    // disabled nor refused, with the operations that the engine uses.
    static bool granted() noexcept;

    // Throws std::system_error when the kernel refuses a ring.
    explicit UringEngine(unsigned workers);
    UringEngine(unsigned workers, ReceiveBuffers buffers);
    ~UringEngine();
    UringEngine(const UringEngine&) = delete;
    UringEngine& operator=(const UringEngine&) = delete;

    std::size_t size() const noexcept { return workers_.size(); }
    Worker& worker(std::size_t index) noexcept { return *workers_[index]; }
    static std::size_t index_of(const Worker& worker) noexcept;

    // Starts the worker threads; later calls do nothing.
    void start();
    // Stops every worker and waits for its thread to end.
    void stop();

    // Runs `run(argument)` on the worker's thread, after what was posted before; from any thread.
    void post(Worker& worker, void (*run)(void* argument), void* argument);

    // Tells `waiting` once `length` has passed; on the worker's own thread.
    void pause(Worker& worker, std::chrono::milliseconds length, Completion& waiting);

    // Attaches a listening socket to the first worker, which accepts on it;
    // nothing, with the system's code in `failed`, when that fails.
    std::unique_ptr<ListenerAttachment> attach_listener(platform::NativeSocket socket, int& failed);

    // Accepts the next connection on `listener`, which this engine attached,
    // onto `target`; on the first worker's thread.
    Task<Accepted<Socket>> accept(Listener& listener, Worker& target);

private:
    class Channel;
    class AcceptQueue;
    class AttachedListener;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex accept_queues_mutex_;
    std::vector<std::unique_ptr<AcceptQueue>> accept_queues_;  // kept until the engine goes
    bool started_ = false;
};

// A connected stream socket served on one worker. Its state lives in a
// channel that stays where it is while the kernel still refers to it, so
// the socket itself moves freely and may go before its last operation ends.
class UringEngine::Socket {
public:
    // Takes over a connected socket.
    static std::optional<Socket> adopt(Worker& worker, platform::NativeSocket connected);

    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&&) = delete;
    ~Socket();

    // What has arrived already and not been read, without a system call.
    std::optional<Transfer> try_read(std::span<char> into) noexcept;
    void read(std::span<char> into, Completion& waiting);
    void read_for(std::span<char> into, std::chrono::milliseconds limit, Completion& waiting);
    void write(std::string_view bytes, Completion& waiting);
    void shutdown_send() noexcept;
    // A pending read then fails; a pending write goes on, and the descriptor
    // is closed once the kernel holds no operation on it.
    void close() noexcept;
    std::string peer_address() const;

    Worker& worker() const noexcept;

private:
    explicit Socket(Channel& channel) noexcept : channel_(&channel) {}

    Channel* channel_;
};

}  // namespace vorn::io
