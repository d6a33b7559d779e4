/*
 * Implements the engine-independent stop bookkeeping and the out-of-line parts of each engine's
 * server: handing accepted sockets to connections, sweeping unused connections across workers, and
 * the graceful shutdown. Shutdown first calls stop_serving, which marks the host as stopping,
 * closes every registered listener and waits until each serve loop has left. It then repeatedly
 * asks every worker to close its unused connections, backing off between rounds, until none is
 * busy or the deadline passes. The destructor reuses the same sweep, passing the largest time_t as
 * the current time.
 */
#include "http/server.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <random>
#include <thread>

#include "io/engines.hpp"

namespace vorn::http {

using namespace std::chrono_literals;

namespace {

constexpr auto first_check_pause = 1ms;
constexpr auto longest_check_pause = 500ms;

// "5ms", "640ms", "1s".
std::string duration_text(std::chrono::milliseconds pause) {
    // A whole number of seconds prints in seconds, so 1000ms gives "1s" and 640ms gives "640ms".
    if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
    return std::to_string(pause.count()) + "ms";
}

}  // namespace

platform::MaybeError ClosableListener::close() {
    std::lock_guard lock(mutex_);
    // The first caller runs close_listener and stores its result; every later caller, such as the
    // serve loop closing after the shutdown did, gets that stored result under the same mutex.
    if (!closed_) {
        closed_ = true;
        result_ = close_listener();
    }
    return result_;
}

bool ServerBase::enter_serving(ClosableListener& listener) {
    std::lock_guard lock(mutex_);
    // Checked under the mutex that stop_serving holds while it closes listeners, so a loop is
    // either in the list when those closes run or is turned away here.
    if (shutting_down()) return false;
    active_listeners_.push_back(&listener);
    ++serve_loops_;
    return true;
}

void ServerBase::leave_serving(ClosableListener& listener) {
    // Notified under the lock: the waiter may destroy the server next.
    std::lock_guard lock(mutex_);
    std::erase(active_listeners_, &listener);
    --serve_loops_;
    changed_.notify_all();
}

platform::MaybeError ServerBase::stop_serving() {
    // Marked before the lock is taken, so a loop whose accept fails after its listener is closed
    // already sees the stop and ends.
    host_.begin_stop();
    platform::MaybeError first_failure;
    std::unique_lock lock(mutex_);
    for (ClosableListener* listener : active_listeners_) {
        auto failure = listener->close();
        if (failure && !first_failure) first_failure = std::move(failure);
    }
    // The wait releases the mutex so that each ending loop's leave_serving can take it, erase its
    // listener and lower the count.
    changed_.wait(lock, [this] { return serve_loops_ == 0; });
    return first_failure;
}

template <typename Engine>
Server<Engine>::Server(Engine& engine) : ServerBase(engine.size()), engine_(engine) {}

template <typename Engine>
Server<Engine>::~Server() {
    // Connections refer to the server: close them all and wait for them to go.
    while (host_.open() > 0) {
        // The connections end on their own workers' threads; the open count is polled every
        // millisecond until it reaches zero.
        close_unused_connections(std::numeric_limits<std::time_t>::max());
        std::this_thread::sleep_for(1ms);
    }
}

template <typename Engine>
typename Engine::Worker& Server<Engine>::next_worker() noexcept {
    // Round robin over the workers: with 4 workers, turns 0 to 5 pick workers 0, 1, 2, 3, 0, 1.
    return engine_.worker(turn_++ % engine_.size());
}

template <typename Engine>
void Server<Engine>::hand_over(Socket socket) {
    Connection<Engine>* connection = nullptr;
    try {
        connection = new Connection<Engine>(host_, std::move(socket));
        host_.accepted();
        engine_.post(connection->worker(), &Connection<Engine>::start, connection);
    } catch (const std::bad_alloc&) {
        // Without memory for it, the connection is closed unanswered; serving goes on.
        if (connection != nullptr) {
            // A connection that was made but not started is reported as arrived and then ended
            // before it is deleted; when new itself throws, nothing was made and nothing is
            // reported.
            host_.arrived();
            host_.ended();
            delete connection;
        }
    }
}

template <typename Engine>
void Server<Engine>::log_accept_pause(const platform::Error& failure, std::chrono::milliseconds pause) {
    host_.log().write_line("http: Accept error: " + failure.text() + "; retrying in " + duration_text(pause));
}

template <typename Engine>
std::size_t Server<Engine>::close_unused_connections(std::time_t now) {
    if (host_.open() == 0) return 0;
    // Each worker checks its own connections; this thread waits for all of them.
    struct Tally {
        std::mutex mutex;
        std::condition_variable answered;
        std::size_t answers = 0;
        std::size_t busy = 0;
    } tally;
    struct Check {
        ConnectionSet* set;
        std::time_t now;
        Tally* tally;
    };
    std::vector<Check> checks;
    // Filled completely before anything is posted, so no reallocation moves the Check that a
    // worker is given; checks and tally stay on this stack until the wait below has seen every
    // answer.
    for (std::size_t i = 0; i < engine_.size(); ++i) checks.push_back(Check{&host_.set_of(i), now, &tally});
    // Counted before the workers look: a connection on its way to its set is busy.
    const std::size_t arriving = host_.arriving();
    for (std::size_t i = 0; i < engine_.size(); ++i) {
        engine_.post(
            engine_.worker(i),
            [](void* argument) {
                auto& check = *static_cast<Check*>(argument);
                const std::size_t busy = check.set->close_unused(check.now);
                std::lock_guard lock(check.tally->mutex);
                check.tally->busy += busy;
                ++check.tally->answers;
                check.tally->answered.notify_all();
            },
            &checks[i]);
    }
    std::unique_lock lock(tally.mutex);
    tally.answered.wait(lock, [&] { return tally.answers == checks.size(); });
    // Busy connections across all workers plus those still on their way to a set.
    return tally.busy + arriving;
}

template <typename Engine>
platform::MaybeError Server<Engine>::shutdown(platform::Deadline& deadline) {
    const platform::MaybeError first_failure = stop_serving();
    std::minstd_rand random(std::random_device{}());
    std::chrono::nanoseconds pause = first_check_pause;
    while (close_unused_connections(std::time(nullptr)) > 0) {
        // Each pause is lengthened by a random amount below a tenth of it.
        const auto jitter = std::uniform_int_distribution<std::int64_t>(0, pause.count() / 10 - 1)(random);
        if (deadline.wait(pause + std::chrono::nanoseconds(jitter)))
            return platform::Error("context deadline exceeded");
        // The pauses run 1, 2, 4 and so on up to 256ms, then stay at 500ms.
        pause = std::min<std::chrono::nanoseconds>(pause * 2, longest_check_pause);
    }
    return first_failure;
}

template class Server<io::AsioEngine>;
#if VORN_HAS_URING
// The uring server is only instantiated when VORN_HAS_URING is set.
template class Server<io::UringEngine>;
#endif

}  // namespace vorn::http
