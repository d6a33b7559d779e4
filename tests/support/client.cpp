/*
 * Socket clients for the server tests, written once for POSIX and Windows: a block of small
 * wrappers (send flags and lengths, error codes, polling, socket creation) hides the platform
 * differences. connect_to builds a loopback TCP or Unix-domain address from an Endpoint and
 * connects, and Client owns the resulting socket, closing it in its destructor. Every read goes
 * through read_some, which records an end of input or a reset in closed_ and reset_. read_answer
 * keeps bytes past one answer in pending_, and read and read_until_closed hand those out first, so
 * the reading styles can be mixed on one connection. mask_dates swaps well-formed HTTP dates for a
 * fixed marker so that answers compare as plain text.
 */
#include "client.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <afunix.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/system.hpp"

namespace vorn::testing {

namespace {

#if defined(_WIN32)
constexpr int send_flags = 0;
// Winsock's send takes an int length, so one call sends at most 1 GiB; try_send loops for the
// rest.
int send_length(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }
constexpr int shut_sending = SD_SEND;
// Winsock calls are not treated as interruptible here, so a failed send is never retried.
bool interrupted() { return false; }
int last_code() { return ::WSAGetLastError(); }
void set_last_code(int code) { ::WSASetLastError(code); }
bool last_failure_was_reset() { return last_code() == WSAECONNRESET; }
int poll_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
    WSAPOLLFD ready{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    return ::WSAPoll(&ready, 1, static_cast<INT>(timeout.count()));
}
SocketHandle new_socket(int family) {
    return ::WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
constexpr SocketHandle invalid_socket = INVALID_SOCKET;
#else
// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
// would end the test process.
constexpr int send_flags = MSG_NOSIGNAL;
std::size_t send_length(std::size_t size) { return size; }
constexpr int shut_sending = SHUT_WR;
bool interrupted() { return errno == EINTR; }
int last_code() { return errno; }
void set_last_code(int code) { errno = code; }
bool last_failure_was_reset() { return errno == ECONNRESET; }
int poll_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
    pollfd ready{socket, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(timeout.count()));
}
// SOCK_CLOEXEC keeps the socket from being inherited across an exec.
SocketHandle new_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
constexpr SocketHandle invalid_socket = -1;
#endif

#if defined(_WIN32)
// How often a client that waits for the server's close tries a byte.
constexpr auto probe_pause = 10ms;
#endif

}  // namespace

// A function-local static runs WSAStartup once per process, even with several threads; on POSIX
// nothing needs starting.
void start_sockets() {
#if defined(_WIN32)
    // Winsock counts its users; the test process never lets go of its own.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    static_cast<void>(started);
#endif
}

std::optional<SocketHandle> connect_to(const Endpoint& endpoint) {
    start_sockets();
    sockaddr_storage address{};
    socklen_t length = 0;
    // A nonzero port selects loopback TCP; port 0 means the Unix-domain path.
    if (endpoint.port != 0) {
        auto& inet = reinterpret_cast<sockaddr_in&>(address);
        inet.sin_family = AF_INET;
        inet.sin_port = htons(endpoint.port);
        inet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof inet;
    } else {
        auto& local = reinterpret_cast<sockaddr_un&>(address);
        // The path must leave room for a terminating zero, which the zero-filled address already
        // supplies; on Linux, where sun_path holds 108 bytes, paths of up to 107 bytes pass.
        if (endpoint.path.size() >= sizeof local.sun_path) return std::nullopt;
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path, endpoint.path.data(), endpoint.path.size());
        length = sizeof local;
    }
    const SocketHandle socket = new_socket(address.ss_family);
    if (socket == invalid_socket) return std::nullopt;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // Closed in a way that keeps the connect's failure as the last one.
        const int failed = last_code();
        // close_socket can overwrite errno or the WSA error, so the connect's code is saved and
        // restored for last_socket_error.
        close_socket(socket);
        set_last_code(failed);
        return std::nullopt;
    }
    return socket;
}

bool reachable(const Endpoint& endpoint) {
    const auto connected = connect_to(endpoint);
    if (connected) close_socket(*connected);
    return connected.has_value();
}

void close_socket(SocketHandle socket) {
#if defined(_WIN32)
    ::closesocket(socket);
#else
    ::close(socket);
#endif
}

std::string last_socket_error() { return platform::os_reason(last_code()); }

// A failed connect adds a test failure naming the address and the system's reason, but the object
// is still built: connected() is then false, and every send and read reports failure.
Client::Client(const Endpoint& endpoint) : socket_(connect_to(endpoint)) {
    if (!socket_) {
        const std::string where = endpoint.port != 0 ? "127.0.0.1:" + std::to_string(endpoint.port) : endpoint.path;
        ADD_FAILURE() << "connect " << where << ": " << last_socket_error();
    }
}

std::optional<Client> Client::attempt(const Endpoint& endpoint) {
    const auto socket = connect_to(endpoint);
    if (!socket) return std::nullopt;
    return Client(*socket);
}

// The source's socket_ is emptied so only the new Client closes the socket.
Client::Client(Client&& other) noexcept
    : socket_(std::exchange(other.socket_, std::nullopt)), closed_(other.closed_), reset_(other.reset_),
      pending_(std::move(other.pending_)) {}

Client::~Client() {
    if (socket_) close_socket(*socket_);
}

void Client::send(std::string_view bytes) {
    if (!try_send(bytes)) ADD_FAILURE() << "send: " << last_socket_error();
}

// Partial sends advance the view until nothing is left; a send interrupted by a signal is retried,
// and any other failure, or a send of zero bytes, returns false with the system's code left for
// last_socket_error.
bool Client::try_send(std::string_view bytes) {
    if (!socket_) return false;
    while (!bytes.empty()) {
        const auto n = ::send(*socket_, bytes.data(), send_length(bytes.size()), send_flags);
        if (n < 0 && interrupted()) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Client::shut_down_sending() {
    if (socket_) ::shutdown(*socket_, shut_sending);
}

// Polls first so that recv never blocks past the timeout; a timeout or a poll failure returns
// false without marking the connection closed. recv giving 0 is an orderly end of input and a
// negative value is a failure: both set closed_, and only a connection reset sets reset_.
bool Client::read_some(std::string& into, std::chrono::milliseconds timeout) {
    if (!socket_ || poll_readable(*socket_, timeout) <= 0) return false;
    char buffer[65536];
    const auto n = ::recv(*socket_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        reset_ = n < 0 && last_failure_was_reset();
        closed_ = true;
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string Client::read(std::chrono::milliseconds quiet) {
    std::string all = std::exchange(pending_, {});
    // Ends at the first pause of `quiet` with no bytes, or at the server's close.
    while (!closed_ && read_some(all, quiet)) {
    }
    return all;
}

// The time left is worked out afresh each round so the whole wait stays within `timeout`;
// read_some's result is ignored because a quiet poll only loops until the deadline.
std::string Client::read_until_closed(std::chrono::milliseconds timeout) {
    std::string all = std::exchange(pending_, {});
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        read_some(all, left);
    }
    return all;
}

// Works directly in pending_, so bytes past this answer stay there for the next read. An answer
// whose blank line starts at index 40, with Content-Length 5, is 40 + 4 + 5 = 49 bytes. The field
// is searched only in the head plus its last line end, so text in a body is never matched; an
// answer without the field, such as one to HEAD, ends at its blank line. On a close or timeout,
// whatever is pending is returned, possibly only part of an answer.
std::string Client::read_answer(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    std::string& all = pending_;
    for (;;) {
        const auto head_end = all.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            constexpr std::string_view field = "\r\nContent-Length: ";
            if (const auto at = all.substr(0, head_end + 2).find(field); at != std::string::npos)
                length = std::stoul(all.substr(at + field.size()));
            if (all.size() >= head_end + 4 + length) {
                std::string answer = all.substr(0, head_end + 4 + length);
                all.erase(0, answer.size());
                return answer;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (closed_ || left <= 0ms || !read_some(all, left)) return std::exchange(all, {});
    }
}

std::string Client::receive_once(std::chrono::milliseconds timeout) {
    std::string received;
    read_some(received, timeout);
    return received;
}

bool Client::wait_hang_up(std::chrono::milliseconds timeout) {
    // A client that never connected counts as hung up.
    if (!socket_) return true;
#if defined(_WIN32)
    // Wine's sockets here are TCP, which tells nothing of a close after the
    // end of the server's sending side until a byte goes out: a connection
    // still open takes it, a closed one answers with a reset, which refuses
    // the next byte.
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
        if (::send(*socket_, "?", 1, send_flags) != 1) return true;
        std::this_thread::sleep_for(probe_pause);
    }
    return false;
#else
    // With no event asked for, poll reports only the hang-up (or an error
    // that a close with unread input leaves), not bytes or an end of input.
    pollfd hang_up{*socket_, 0, 0};
    if (::poll(&hang_up, 1, static_cast<int>(timeout.count())) <= 0) return false;
    // POLLERR is the trace of a close with this client's input unread, so it is recorded as a
    // reset.
    if ((hang_up.revents & POLLERR) != 0) reset_ = true;
    return (hang_up.revents & (POLLHUP | POLLERR)) != 0;
#endif
}

namespace {

// "Tue, 15 Dec 2026 18:16:12 GMT"
bool http_date_form(std::string_view date) {
    // Compares the value to the shape one character at a time: 'd' and 'y' need a digit, 'w' and
    // 'm' take any character and are checked below, and every other character must match exactly.
    // A name passes only when it is found at a multiple of 4 in its list: "Dec" is at 44, so it
    // passes, while a slice like "n F", found at 2, fails. npos % 4 is 3, so a name that is not
    // found fails as well.
    constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun";
    constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    constexpr std::string_view shape = "www, dd mmm yyyy dd:dd:dd GMT";
    if (date.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char want = shape[i];
        if (want == 'd' || want == 'y') {
            if (date[i] < '0' || date[i] > '9') return false;
        } else if (want != 'w' && want != 'm' && date[i] != want) {
            return false;
        }
    }
    return days.find(date.substr(0, 3)) % 4 == 0 && months.find(date.substr(8, 3)) % 4 == 0;
}

}  // namespace

std::string mask_dates(std::string answer) {
    constexpr std::string_view field = "Date: ";
    // 29 is the length of the shape that http_date_form checks.
    constexpr std::size_t date_length = 29;
    // Searching on from at + 1 continues past the field just handled; the "<date>" put in its
    // place holds no "Date: " to match again.
    for (std::size_t at = answer.find(field); at != std::string::npos; at = answer.find(field, at + 1)) {
        const auto value = std::string_view(answer).substr(at + field.size());
        if (value.size() >= date_length + 2 && http_date_form(value.substr(0, date_length)) &&
            value.substr(date_length, 2) == "\r\n")
            answer.replace(at + field.size(), date_length, "<date>");
    }
    return answer;
}

}  // namespace vorn::testing
