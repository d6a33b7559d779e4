/*
 * Implements unix_socket.hpp with plain descriptors: open_unix_listening_socket creates, binds and
 * listens, bound_path reads the name back, and the accept helpers classify errno values. The
 * caller owns the returned descriptor and releases it with close_socket.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/system.hpp"
#include "platform/unix_socket.hpp"

namespace vorn::platform {

Result<NativeSocket> open_unix_listening_socket(std::string_view path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return listen_failure(path, "socket", errno);
    // From here on a failed step closes the descriptor first, so only the socket file that a bind
    // made can remain.
    const auto fail_closing = [&](std::string_view step, int code) {
        ::close(fd);
        return listen_failure(path, step, code);
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs one byte for the terminating zero, so a 108-byte field, for example, takes
    // paths of at most 107 bytes.
    if (path.size() >= sizeof address.sun_path) return fail_closing("bind", EINVAL);
    std::memcpy(address.sun_path, path.data(), path.size());
    // Family, the path and its terminating zero byte.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return fail_closing("bind", errno);
    if (::listen(fd, SOMAXCONN) != 0) return fail_closing("listen", errno);
    return fd;
}

std::string bound_path(NativeSocket socket, std::string_view fallback) {
    sockaddr_un reported{};
    socklen_t reported_length = sizeof reported;
    // A reported name no longer than the family field holds no path bytes, so the fallback is
    // returned; strnlen stops at the field's end when no zero byte follows.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&reported), &reported_length) != 0 ||
        reported_length <= offsetof(sockaddr_un, sun_path)) {
        return std::string(fallback);
    }
    return std::string(reported.sun_path, ::strnlen(reported.sun_path, sizeof reported.sun_path));
}

void unlink_socket_file(const std::string& path) noexcept { ::unlink(path.c_str()); }

void close_socket(NativeSocket socket) noexcept { ::close(socket); }

std::string accept_cause(int code) { return "accept: " + os_reason(code); }

bool accept_failure_is_temporary(int code) noexcept {
    switch (code) {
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
bool accept_drops_connection(int) noexcept { return false; }

}  // namespace vorn::platform
