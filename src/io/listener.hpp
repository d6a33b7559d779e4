#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unix_socket.hpp"

namespace vorn::io {

// The cause of every accept that fails because its listener was closed.
inline constexpr std::string_view closed_cause = "use of closed network connection";

// An engine's hold on a listening socket.
class ListenerAttachment {
public:
    virtual ~ListenerAttachment() = default;

    // Closes the socket, waking an accept that waits on it, which then fails;
    // the system's error code, or 0.
    virtual int close() noexcept = 0;
};

// A listening stream socket attached to an engine, as the engine's accepts
// see it: the attachment, the lock between accepts and the close, and the
// texts of its failures. Safe to close from several threads at once.
class ListeningSocket {
public:
    // The bound address read back from the system.
    const std::string& address() const noexcept { return address_; }

    // For the engines: "<operation> <network> <address>: <cause>".
    platform::Error failure(std::string_view operation, std::string_view cause) const;

    // For the engines: runs `start` under the listener's lock unless it has
    // been closed, so that an accept never meets a half-done close; false
    // when closed.
    template <typename Start>
    bool while_open(Start&& start) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        start(*attachment_);
        return true;
    }

    // For an engine that keeps its accepts and the attachment's close apart
    // by itself, on a thread of its own: the attachment, without the lock,
    // which a close holds while it waits for that thread.
    ListenerAttachment& attachment() noexcept { return *attachment_; }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

protected:
    // `network` names the kind of socket in failure texts ("unix").
    ListeningSocket(std::unique_ptr<ListenerAttachment> attachment, std::string_view network, std::string address);
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    ~ListeningSocket() = default;

    // The first call runs `before_closing` and closes the socket, under the
    // lock; every later one reports the already-closed failure.
    template <typename BeforeClosing>
    platform::MaybeError close_once(BeforeClosing&& before_closing) {
        std::lock_guard lock(mutex_);
        if (closed_) return failure("close", closed_cause);
        closed_ = true;
        before_closing();
        return close_attachment();
    }

private:
    platform::MaybeError close_attachment();

    std::mutex mutex_;  // guards the attachment between accepts and closes
    std::unique_ptr<ListenerAttachment> attachment_;
    const std::string network_;
    const std::string address_;
    bool closed_ = false;
};

// A listening Unix-domain stream socket bound to a file-system path and
// attached to an engine, which accepts on it. Its first close removes the
// socket file that its bind created; every later one reports the
// already-closed failure.
class Listener final : public ListeningSocket {
public:
    // Creates the socket, binds it to `path` taken literally, listens and
    // attaches it to `engine`. A failure after the bind leaves the socket file.
    template <typename Engine>
    static platform::Result<std::unique_ptr<Listener>> open(Engine& engine, std::string_view path) {
        auto socket = platform::open_unix_listening_socket(path);
        if (!socket.ok()) return socket.error();
        int failed = 0;
        auto attachment = engine.attach_listener(socket.value(), failed);
        if (attachment == nullptr) {
            platform::close_socket(socket.value());
            return platform::listen_failure(path, "", failed);
        }
        return std::make_unique<Listener>(std::move(attachment), platform::bound_path(socket.value(), path));
    }

    Listener(std::unique_ptr<ListenerAttachment> attachment, std::string path);

    // Accepts the next connection onto `target`, the worker that will serve it.
    template <typename Engine>
    auto accept(Engine& engine, typename Engine::Worker& target) {
        return engine.accept(*this, target);
    }

    platform::MaybeError close();
};

// What an accept gives: a connected socket on the worker that serves it, or
// the failure with whether the system marks it as temporary.
template <typename Socket>
struct Accepted {
    std::optional<Socket> socket;
    std::optional<platform::Error> failure;
    bool temporary = false;
};

// What an accept that failed with the system's `code` gives: the closed
// failure when the engine found the listener `closed`, nothing when the failure was of one
// connection that the accept drops before it waits for the next, and
// otherwise the failure with whether the system marks it as temporary.
template <typename Socket>
std::optional<Accepted<Socket>> failed_accept(ListeningSocket& listener, int code, bool closed) {
    if (closed) return Accepted<Socket>{std::nullopt, listener.failure("accept", closed_cause), false};
    if (platform::accept_drops_connection(code)) return std::nullopt;
    return Accepted<Socket>{std::nullopt, listener.failure("accept", platform::accept_cause(code)),
                            platform::accept_failure_is_temporary(code)};
}

}  // namespace vorn::io
