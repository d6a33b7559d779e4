/*
 * Implements UnixListener's POSIX parts: open runs socket, bind and listen, hands the descriptor
 * to an asio acceptor and reads the bound path back, while the other helpers classify accept's
 * errno values.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/system.hpp"
#include "platform/unix_listener.hpp"

namespace vorn::platform {

Result<std::unique_ptr<UnixListener>> UnixListener::open(asio::io_context& loop, std::string_view path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return open_failure(path, "socket", errno);
    // Every failure after the socket exists closes it before reporting, but the socket file that a
    // bind made stays.
    const auto fail_closing = [&](std::string_view step, int code) {
        ::close(fd);
        return open_failure(path, step, code);
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills all of sun_path leaves no byte for the terminating zero, so it is refused
    // as an invalid argument before bind.
    if (path.size() >= sizeof address.sun_path) return fail_closing("bind", EINVAL);
    std::memcpy(address.sun_path, path.data(), path.size());
    // Family, the path and its terminating zero byte.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return fail_closing("bind", errno);
    if (::listen(fd, SOMAXCONN) != 0) return fail_closing("listen", errno);

    asio::local::stream_protocol::acceptor acceptor(loop);
    asio::error_code attach_failed;
    acceptor.assign(asio::local::stream_protocol(), fd, attach_failed);
    // The empty step gives "listen unix <path>: <reason>".
    if (attach_failed) return fail_closing("", attach_failed.value());

    std::string bound(path);
    sockaddr_un reported{};
    socklen_t reported_length = sizeof reported;
    // The reported name replaces `path` only when it holds more than the family field; otherwise
    // the path as given is kept.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&reported), &reported_length) == 0 &&
        reported_length > offsetof(sockaddr_un, sun_path)) {
        bound.assign(reported.sun_path, ::strnlen(reported.sun_path, sizeof reported.sun_path));
    }
    return std::make_unique<UnixListener>(std::move(acceptor), std::move(bound));
}

std::string UnixListener::accept_cause(const asio::error_code& failed) {
    return "accept: " + os_reason(failed.value());
}

// Descriptor or memory exhaustion, an aborted connection, an interrupted or would-block call and a
// protocol error are temporary; any other errno is not.
bool UnixListener::temporary(const asio::error_code& failed) {
    switch (failed.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
            return true;
        default:
            return false;
    }
}

// Every failed accept is reported, a connection aborted before it among them.
bool UnixListener::drops_connection(const asio::error_code&) { return false; }

void UnixListener::unlink_socket_file() noexcept { ::unlink(path_.c_str()); }

}  // namespace vorn::platform
