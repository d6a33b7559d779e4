/*
 * Keeps one worker's connections in a doubly linked list threaded through each TrackedConnection's
 * own links, so adding and removing one take constant time and no allocation. Each connection
 * notes its state and the second it entered it. The shutdown walks the list, closes the idle ones
 * and the fresh ones past the grace, and counts the rest.
 */
#include "http/connection_set.hpp"

namespace vorn::http {

TrackedConnection::TrackedConnection(CloseForShutdown close_for_shutdown) noexcept
    : close_for_shutdown_(close_for_shutdown), since_(std::time(nullptr)) {}

bool TrackedConnection::become(ConnectionState state) noexcept {
    // Closed is final: once the shutdown has closed the socket, the connection's own task cannot
    // mark it active or idle again.
    if (state_ == ConnectionState::closed) return false;
    state_ = state;
    since_ = std::time(nullptr);
    return true;
}

void ConnectionSet::add(TrackedConnection& connection) noexcept {
    connection.next_ = first_;
    if (first_ != nullptr) first_->previous_ = &connection;
    first_ = &connection;
    ++size_;
}

void ConnectionSet::remove(TrackedConnection& connection) noexcept {
    if (connection.previous_ != nullptr) connection.previous_->next_ = connection.next_;
    else first_ = connection.next_;
    if (connection.next_ != nullptr) connection.next_->previous_ = connection.previous_;
    // add never sets the new head's previous_, so it must be null here for a later remove of a
    // re-added connection to see it as the head.
    connection.previous_ = connection.next_ = nullptr;
    --size_;
}

std::size_t ConnectionSet::close_unused(std::time_t now) noexcept {
    std::size_t busy = 0;
    for (TrackedConnection* connection = first_; connection != nullptr; connection = connection->next_) {
        const ConnectionState state = connection->state_;
        // With since_ at 100, a fresh connection counts as unused at now 106 (6 > 5) but not at
        // 105.
        const bool unused = state == ConnectionState::idle || (state == ConnectionState::fresh &&
                                                               now - connection->since_ > new_connection_grace_seconds);
        if (unused) {
            // The state becomes closed before the callback, so later become calls fail; the walk
            // then reads next_, so the callback must not unlink or free the connection.
            connection->state_ = ConnectionState::closed;
            connection->close_for_shutdown_(*connection);
        } else if (state != ConnectionState::closed) {
            ++busy;
        }
    }
    return busy;
}

}  // namespace vorn::http
