#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "http/handler.hpp"
#include "platform/deadline.hpp"
#include "platform/error.hpp"
#include "platform/event_loop.hpp"
#include "platform/listener.hpp"

namespace vorn::http {

class Connection;
class CloseOnceListener;

// The text of the result with which serving ends because of a shutdown.
inline constexpr std::string_view server_closed_text = "http: Server closed";

// The HTTP/1.x server: it serves the connections accepted from a listener
// it is given, each on a task of its own, with keep-alive and without
// time-outs, and shuts down gracefully under a deadline.
class Server {
public:
    explicit Server(platform::EventLoop& loop);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void set_handler(Handler& handler) noexcept { handler_ = &handler; }
    void set_diagnostic_log(DiagnosticLog& log) noexcept { log_ = &log; }

    // Serves `listener` until serving ends, then returns why: the closed
    // result after a shutdown, any other failure otherwise. The listener is
    // closed on the way out.
    platform::Error serve(platform::Listener& listener);

    // Stops accepting, closes idle connections and waits for busy ones until
    // none is left (no failure, or the first failure of closing a listener)
    // or the deadline passes ("context deadline exceeded").
    platform::MaybeError shutdown(platform::Deadline& deadline);

    bool shutting_down() const noexcept { return shutting_down_.load(std::memory_order_acquire); }

private:
    friend class Connection;

    asio::awaitable<platform::Error> serve_loop(platform::Listener& listener);
    void add(const std::shared_ptr<Connection>& connection);
    void remove(Connection& connection) noexcept;
    bool close_unused_connections();
    Handler& handler() noexcept { return *handler_; }
    DiagnosticLog& log() noexcept { return *log_; }

    platform::EventLoop& loop_;
    Handler* handler_ = nullptr;
    DiagnosticLog* log_ = nullptr;
    std::atomic<bool> shutting_down_{false};

    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    std::vector<CloseOnceListener*> active_listeners_;
    std::size_t serve_loops_ = 0;
    Connection* connections_ = nullptr;
};

}  // namespace vorn::http
