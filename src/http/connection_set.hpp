#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace vorn::http {

// What the shutdown reads of a connection.
enum class ConnectionState : std::uint8_t {
    fresh,   // accepted, no request head in full yet
    active,  // a request is read, handled or answered
    idle,    // waiting for the next request
    closed,  // closed by the shutdown; its task is on its way out
};

// A connection as its worker's set holds it: its state, the whole second
// it entered it, and how the shutdown closes it.
class TrackedConnection {
public:
    ConnectionState state() const noexcept { return state_; }
    std::time_t since() const noexcept { return since_; }

    // False once the shutdown has closed the connection, which then stays closed.
    bool become(ConnectionState state) noexcept;

protected:
    // Closes the connection's socket at once; its own task then ends it.
    using CloseForShutdown = void (*)(TrackedConnection& connection) noexcept;

    explicit TrackedConnection(CloseForShutdown close_for_shutdown) noexcept;
    TrackedConnection(const TrackedConnection&) = delete;
    TrackedConnection& operator=(const TrackedConnection&) = delete;
    ~TrackedConnection() = default;

private:
    friend class ConnectionSet;

    CloseForShutdown close_for_shutdown_;
    TrackedConnection* previous_ = nullptr;
    TrackedConnection* next_ = nullptr;
    ConnectionState state_ = ConnectionState::fresh;
    std::time_t since_;
};

// The open connections of one worker, used only on that worker's thread, so
// that adding and removing one takes no lock.
class ConnectionSet {
public:
    // A new connection without a request head is left to the shutdown this long.
    static constexpr std::time_t new_connection_grace_seconds = 5;

    ConnectionSet() = default;
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    void add(TrackedConnection& connection) noexcept;
    void remove(TrackedConnection& connection) noexcept;
    std::size_t size() const noexcept { return size_; }

    // Closes every idle connection and every new one whose acceptance lies
    // more than the grace back at `now`; gives how many are still busy.
    std::size_t close_unused(std::time_t now) noexcept;

private:
    TrackedConnection* first_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vorn::http
