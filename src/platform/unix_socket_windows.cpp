#include <winsock2.h>
#include <afunix.h>

#include <cstddef>
#include <cstring>

#include "platform/system.hpp"
#include "platform/unix_socket.hpp"

namespace vorn::platform {

namespace {

// Winsock counts its users; the first one must start it, and the count is
// never taken back, since the process ends without tidying up. A Winsock that
// did not start makes the socket step fail with its reason.
void start_winsock() {
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    static_cast<void>(started);
}

}  // namespace

Result<NativeSocket> open_unix_listening_socket(std::string_view path) {
    start_winsock();
    // Overlapped, for the completion port that the accepts complete through.
    const SOCKET listening =
        ::WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (listening == INVALID_SOCKET) return listen_failure(path, "socket", ::WSAGetLastError());
    const auto fail_closing = [&](std::string_view step, int code) {
        ::closesocket(listening);
        return listen_failure(path, step, code);
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return fail_closing("bind", WSAEINVAL);
    std::memcpy(address.sun_path, path.data(), path.size());
    // Family, the path and its terminating zero byte.
    const auto length = static_cast<int>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return fail_closing("bind", ::WSAGetLastError());
    }
    // Winsock's SOMAXCONN lets the system choose the length of the queue itself.
    if (::listen(listening, SOMAXCONN) != 0) return fail_closing("listen", ::WSAGetLastError());
    return NativeSocket{listening};
}

std::string bound_path(NativeSocket socket, std::string_view fallback) {
    sockaddr_un reported{};
    int reported_length = sizeof reported;
    if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&reported), &reported_length) != 0 ||
        reported_length <= static_cast<int>(offsetof(sockaddr_un, sun_path))) {
        return std::string(fallback);
    }
    return std::string(reported.sun_path, ::strnlen(reported.sun_path, sizeof reported.sun_path));
}

void unlink_socket_file(const std::string& path) noexcept { ::DeleteFileA(path.c_str()); }

void close_socket(NativeSocket socket) noexcept { ::closesocket(static_cast<SOCKET>(socket)); }

// The engine names the other steps of an accept itself.
std::string accept_cause(int code) { return "acceptex: " + os_reason(code); }

// Winsock marks only time-outs as temporary, and the listener never has a
// deadline.
bool accept_failure_is_temporary(int) noexcept { return false; }

// A connection that its client reset, or whose network name was gone, before
// AcceptEx completed is dropped by the engine, which starts the accept again,
// so that it cannot end serving.
bool accept_drops_connection(int code) noexcept {
    return code == WSAECONNRESET || code == ERROR_NETNAME_DELETED || code == WSAENETRESET;
}

}  // namespace vorn::platform
