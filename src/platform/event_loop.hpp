#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vorn::platform {

// The asynchronous event loop: one I/O context per worker thread, so each
// connection lives on one thread and needs no locking of its own.
class EventLoop {
public:
    explicit EventLoop(unsigned workers);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The context that the listening socket is attached to.
    asio::io_context& first() noexcept { return *contexts_.front(); }

    // The contexts taken in turn, to spread connections over the workers.
    asio::io_context& next() noexcept;

    std::size_t size() const noexcept { return contexts_.size(); }

    // Starts the worker threads; later calls do nothing.
    void start();

    // Stops every context and waits for the worker threads to end.
    void stop();

private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<WorkGuard> keep_running_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
    std::atomic<bool> started_{false};
};

}  // namespace vorn::platform
