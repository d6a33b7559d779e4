#include "http/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <random>
#include <string>

#include "http/connection.hpp"

namespace vorn::http {

using namespace std::chrono_literals;

namespace {

constexpr auto first_accept_pause = 5ms;
constexpr auto longest_accept_pause = 1s;
constexpr auto first_check_pause = 1ms;
constexpr auto longest_check_pause = 500ms;

platform::Error closed_result() { return platform::Error(std::string(server_closed_text)); }

// "5ms", "640ms", "1s".
std::string duration_text(std::chrono::milliseconds pause) {
    if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
    return std::to_string(pause.count()) + "ms";
}

}  // namespace

// A serve loop's hold on its listener: every accept passes through, and only
// the first close reaches the listener; later ones give that close's result.
class CloseOnceListener {
public:
    explicit CloseOnceListener(platform::Listener& listener) : listener_(listener) {}

    asio::awaitable<platform::Accepted> accept(asio::io_context& target) { return listener_.accept(target); }

    platform::MaybeError close() {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            result_ = listener_.close();
        }
        return result_;
    }

private:
    platform::Listener& listener_;
    std::mutex mutex_;
    bool closed_ = false;
    platform::MaybeError result_;
};

Server::Server(platform::EventLoop& loop) : loop_(loop) {}

Server::~Server() {
    // Connections refer to the server: close them all and wait for them to go.
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<Connection>> held;
    for (Connection* connection = connections_; connection != nullptr; connection = connection->next)
        connection->close_if_unused(std::numeric_limits<std::time_t>::max(), held);
    lock.unlock();
    held.clear();
    lock.lock();
    changed_.wait(lock, [this] { return connections_ == nullptr; });
}

platform::Error Server::serve(platform::Listener& listener) {
    loop_.start();
    std::promise<platform::Error> ended;
    auto result = ended.get_future();
    asio::co_spawn(
        loop_.first(),
        [&]() -> asio::awaitable<void> {
            // A fault in the serve loop ends serving like any other failure.
            try {
                auto reason = co_await serve_loop(listener);
                ended.set_value(std::move(reason));
            } catch (const std::exception& fault) {
                ended.set_value(platform::Error(fault.what()));
            }
        },
        asio::detached);
    return result.get();
}

asio::awaitable<platform::Error> Server::serve_loop(platform::Listener& listener) {
    CloseOnceListener wrapper(listener);
    struct CloseOnExit {
        CloseOnceListener& wrapper;
        ~CloseOnExit() { wrapper.close(); }
    } close_on_exit{wrapper};

    {
        std::lock_guard lock(mutex_);
        if (shutting_down()) co_return closed_result();
        active_listeners_.push_back(&wrapper);
        ++serve_loops_;
    }
    // Runs before the wrapper's close.
    struct Withdraw {
        Server& server;
        CloseOnceListener& wrapper;
        ~Withdraw() {
            // Notified under the lock: the waiter may destroy the server next.
            std::lock_guard lock(server.mutex_);
            std::erase(server.active_listeners_, &wrapper);
            --server.serve_loops_;
            server.changed_.notify_all();
        }
    } withdraw{*this, wrapper};

    std::chrono::milliseconds pause{0};
    asio::steady_timer pause_timer(loop_.first());
    for (;;) {
        auto accepted = co_await wrapper.accept(loop_.next());
        if (accepted.socket) {
            add(std::make_shared<Connection>(*this, std::move(*accepted.socket)));
            pause = 0ms;
            continue;
        }
        if (shutting_down()) co_return closed_result();
        if (!accepted.temporary) co_return std::move(*accepted.failure);
        pause = pause == 0ms ? first_accept_pause : std::min<std::chrono::milliseconds>(pause * 2, longest_accept_pause);
        log().write_line("http: Accept error: " + accepted.failure->text() + "; retrying in " + duration_text(pause));
        pause_timer.expires_after(pause);
        asio::error_code ignored;
        co_await pause_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void Server::add(const std::shared_ptr<Connection>& connection) {
    {
        std::lock_guard lock(mutex_);
        connection->next = connections_;
        if (connections_ != nullptr) connections_->previous = connection.get();
        connections_ = connection.get();
    }
    Connection::start(connection);
}

void Server::remove(Connection& connection) noexcept {
    // Notified under the lock: the waiter may destroy the server next.
    std::lock_guard lock(mutex_);
    if (connection.previous != nullptr) connection.previous->next = connection.next;
    else connections_ = connection.next;
    if (connection.next != nullptr) connection.next->previous = connection.previous;
    changed_.notify_all();
}

bool Server::close_unused_connections() {
    std::vector<std::shared_ptr<Connection>> held;
    bool busy = false;
    {
        std::lock_guard lock(mutex_);
        const std::time_t now = std::time(nullptr);
        for (Connection* connection = connections_; connection != nullptr; connection = connection->next)
            busy |= !connection->close_if_unused(now, held);
    }
    return busy;
}

platform::MaybeError Server::shutdown(platform::Deadline& deadline) {
    shutting_down_.store(true, std::memory_order_release);
    platform::MaybeError first_failure;
    {
        std::lock_guard lock(mutex_);
        for (CloseOnceListener* listener : active_listeners_) {
            auto failure = listener->close();
            if (failure && !first_failure) first_failure = std::move(failure);
        }
    }
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return serve_loops_ == 0; });
    }

    std::minstd_rand random(std::random_device{}());
    std::chrono::nanoseconds pause = first_check_pause;
    while (close_unused_connections()) {
        // Each pause is lengthened by a random amount below a tenth of it.
        const auto jitter = std::uniform_int_distribution<std::int64_t>(0, pause.count() / 10 - 1)(random);
        if (deadline.wait(pause + std::chrono::nanoseconds(jitter))) return platform::Error("context deadline exceeded");
        pause = std::min<std::chrono::nanoseconds>(pause * 2, longest_check_pause);
    }
    return first_failure;
}

}  // namespace vorn::http
