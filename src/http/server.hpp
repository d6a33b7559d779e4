#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "http/handler.hpp"
#include "io/completion.hpp"
#include "io/task.hpp"
#include "platform/deadline.hpp"
#include "platform/error.hpp"

namespace vorn::http {

// How serving ended: stopped by the shutdown, or failed with an error.
struct ServeOutcome {
    std::optional<platform::Error> failure;

    bool stopped_by_shutdown() const noexcept { return !failure; }
};

// A serve loop's hold on its listener, which the shutdown closes: only the
// first close reaches the listener; later ones give that close's result.
class ClosableListener {
public:
    platform::MaybeError close();

protected:
    ClosableListener() = default;
    ClosableListener(const ClosableListener&) = delete;
    ClosableListener& operator=(const ClosableListener&) = delete;
    ~ClosableListener() = default;

    virtual platform::MaybeError close_listener() = 0;

private:
    std::mutex mutex_;
    bool closed_ = false;
    platform::MaybeError result_;
};

// What every server has, whatever its engine: its settings, the mark of a
// stop, and the serve loops that run.
class ServerBase {
public:
    void set_handler(Handler& handler) noexcept { host_.set_handler(handler); }
    void set_diagnostic_log(DiagnosticLog& log) noexcept { host_.set_diagnostic_log(log); }
    bool shutting_down() const noexcept { return host_.stopping(); }

protected:
    explicit ServerBase(std::size_t workers) : host_(workers) {}

    // Marks the server as shutting down, closes the active listeners and
    // waits for every serve loop to end; the first failure of those closes.
    platform::MaybeError stop_serving();

    // Under the lock: false when shutting down; otherwise the loop counts.
    bool enter_serving(ClosableListener& listener);
    void leave_serving(ClosableListener& listener);

    ConnectionHost host_;

private:
    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    std::vector<ClosableListener*> active_listeners_;
    std::size_t serve_loops_ = 0;
};

// The HTTP/1.x server on one engine: it serves the connections accepted
// from a listener it is given, each on a task of its own, with keep-alive
// and without time-outs, and shuts down gracefully under a deadline.
template <typename Engine>
class Server final : public ServerBase {
public:
    explicit Server(Engine& engine);
    // Closes every connection and waits until none is left.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves `listener` until serving ends, then returns why. The listener
    // is closed on the way out. `Listener` gives accept(engine, worker).
    template <typename Listener>
    ServeOutcome serve(Listener& listener);

    // Stops accepting, closes idle connections and waits for busy ones until
    // none is left (no failure, or the first failure of closing a listener)
    // or the deadline passes ("context deadline exceeded").
    platform::MaybeError shutdown(platform::Deadline& deadline);

private:
    using Socket = typename Engine::Socket;

    template <typename Listener>
    class HeldListener;

    template <typename Listener>
    io::Detached serve_loop(Listener& listener, std::promise<ServeOutcome>& ended);
    template <typename Listener>
    io::Task<ServeOutcome> accept_connections(HeldListener<Listener>& listener);
    // Starts a connection's task on the worker that the socket belongs to.
    void hand_over(Socket socket);
    // Closes the unused connections of every worker; how many are busy.
    std::size_t close_unused_connections(std::time_t now);
    void log_accept_pause(const platform::Error& failure, std::chrono::milliseconds pause);
    typename Engine::Worker& next_worker() noexcept;

    Engine& engine_;
    std::size_t turn_ = 0;  // of the accepting worker only
};

template <typename Engine>
template <typename Listener>
class Server<Engine>::HeldListener final : public ClosableListener {
public:
    explicit HeldListener(Listener& listener) noexcept : listener_(listener) {}

    auto accept(Engine& engine, typename Engine::Worker& target) { return listener_.accept(engine, target); }

private:
    platform::MaybeError close_listener() override { return listener_.close(); }

    Listener& listener_;
};

template <typename Engine>
template <typename Listener>
ServeOutcome Server<Engine>::serve(Listener& listener) {
    std::promise<ServeOutcome> ended;
    auto outcome = ended.get_future();
    struct Start {
        Server& server;
        Listener& listener;
        std::promise<ServeOutcome>& ended;
    } start{*this, listener, ended};
    engine_.post(
        engine_.worker(0),
        [](void* argument) {
            auto& begun = *static_cast<Start*>(argument);
            begun.server.serve_loop(begun.listener, begun.ended).start();
        },
        &start);
    // Where the engine is not running yet, the serve loop, posted first, accepts as soon as the first worker runs.
    engine_.start();
    return outcome.get();
}

template <typename Engine>
template <typename Listener>
io::Detached Server<Engine>::serve_loop(Listener& listener, std::promise<ServeOutcome>& ended) {
    HeldListener<Listener> held(listener);
    ServeOutcome outcome;
    // A fault in the serve loop ends serving like any other failure.
    try {
        outcome = co_await accept_connections(held);
    } catch (const std::exception& fault) {
        outcome.failure = platform::Error(fault.what());
    }
    held.close();
    ended.set_value(std::move(outcome));
}

template <typename Engine>
template <typename Listener>
io::Task<ServeOutcome> Server<Engine>::accept_connections(HeldListener<Listener>& listener) {
    using namespace std::chrono_literals;
    constexpr auto first_accept_pause = 5ms;
    constexpr auto longest_accept_pause = 1000ms;

    if (!enter_serving(listener)) co_return ServeOutcome{};
    struct Leave {
        Server& server;
        ClosableListener& listener;
        ~Leave() { server.leave_serving(listener); }
    } leave{*this, listener};

    std::chrono::milliseconds pause{0};
    for (;;) {
        auto accepted = co_await listener.accept(engine_, next_worker());
        if (accepted.socket) {
            hand_over(std::move(*accepted.socket));
            pause = 0ms;
            continue;
        }
        if (shutting_down()) co_return ServeOutcome{};
        if (!accepted.temporary) co_return ServeOutcome{std::move(accepted.failure)};
        pause = pause == 0ms ? first_accept_pause : std::min(pause * 2, longest_accept_pause);
        log_accept_pause(*accepted.failure, pause);
        co_await io::Pause<Engine>(engine_, engine_.worker(0), pause);
    }
}

}  // namespace vorn::http
