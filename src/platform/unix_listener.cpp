/*
 * Implements the shared half of UnixListener: its failure texts, the accept loop and the close.
 * Each asynchronous accept starts under mutex_, and close sets closed_, removes the socket file
 * and closes the acceptor under that same mutex, so an accept meets either an open acceptor or a
 * closed one. Failures that a close caused report one fixed cause, and any others go through the
 * platform's accept_cause, temporary and drops_connection.
 */
#include "platform/unix_listener.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/system.hpp"

namespace vorn::platform {

namespace {

// The cause reported for any use after close, whether it is an accept or a second close.
constexpr std::string_view closed_cause = "use of closed network connection";

}  // namespace

UnixListener::UnixListener(asio::local::stream_protocol::acceptor acceptor, std::string path)
    : acceptor_(std::move(acceptor)), path_(std::move(path)) {}

// Example: failure("close", closed_cause) on /tmp/s gives "close unix /tmp/s: use of closed
// network connection".
Error UnixListener::failure(std::string_view operation, std::string_view cause) const {
    std::string text(operation);
    text += " unix ";
    text += path_;
    text += ": ";
    text += cause;
    return Error(std::move(text));
}

Error UnixListener::open_failure(std::string_view path, std::string_view step, int code) {
    std::string text = "listen unix ";
    text += path;
    text += ": ";
    if (!step.empty()) {
        text += step;
        text += ": ";
    }
    text += os_reason(code);
    return Error(std::move(text));
}

asio::awaitable<Accepted> UnixListener::accept(asio::io_context& target) {
    StreamSocket peer(target);
    asio::error_code failed;
    auto token = asio::redirect_error(asio::use_awaitable, failed);
    for (;;) {
        // The accept starts under the lock, so it never meets a half-done close.
        co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
            [this, &peer](auto handler) {
                std::lock_guard lock(mutex_);
                acceptor_.async_accept(peer, std::move(handler));
            },
            token);
        if (!failed) co_return Accepted{std::move(peer), std::nullopt, false};

        // An aborted or bad-descriptor accept, or one after closed_ was set, counts as the
        // listener being closed; the flag is read under the lock because close sets it there.
        bool closed = failed == asio::error::operation_aborted || failed == asio::error::bad_descriptor;
        {
            std::lock_guard lock(mutex_);
            closed = closed || closed_;
        }
        if (closed) co_return Accepted{std::nullopt, failure("accept", closed_cause), false};
        // A failure that drops only one connection loops to wait for the next; any other failure
        // ends the accept, marked temporary or not.
        if (!drops_connection(failed)) break;
    }
    co_return Accepted{std::nullopt, failure("accept", accept_cause(failed)), temporary(failed)};
}

MaybeError UnixListener::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return failure("close", closed_cause);
    closed_ = true;
    if (remove_on_close_ && !path_.starts_with('@')) unlink_socket_file();
    asio::error_code failed;
    acceptor_.close(failed);
    if (failed) return failure("close", os_reason(failed.value()));
    return std::nullopt;
}

}  // namespace vorn::platform
