/*
 * Builds the pieces the benchmark programs share on plain POSIX calls: connecting and listening go
 * through one address helper, and scan_answer finds where one answer ends in a client's input by
 * reading the status code and Content-Length. listen_until_stopped stores the listening path at
 * file scope so that its signal handler can remove the socket file before exiting. Bad socket
 * paths, listen failures and bad floor command lines end the process instead of returning an
 * error.
 */
#include "common.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench {

namespace {

// Heads longer than this are not answers of the servers measured here.
constexpr std::size_t max_answer_head = 8192;

// Exits with status 2 when the path and its terminating NUL do not fit in sun_path, so a path
// exactly sizeof sun_path characters long is refused too.
sockaddr_un address_of(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "socket path too long: %s\n", path);
        std::exit(2);
    }
    std::strcpy(address.sun_path, path);
    return address;
}

// Sets the 0x20 bit on both sides, which maps ASCII capitals onto small letters, so
// "Content-Length:" matches "content-length:".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    }
    return true;
}

// Set by listen_until_stopped before it installs the handlers, so the handler never runs with it
// unset.
const char* listening_path = nullptr;

// Calls only unlink and _exit, both safe inside a signal handler; the exit status is 0.
void remove_socket_and_exit(int) {
    ::unlink(listening_path);
    ::_exit(0);
}

}  // namespace

int connect_unix(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto address = address_of(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, so connect's error is saved and restored for the caller.
        const int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

int listen_unix(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto address = address_of(path);
    // A failed socket short-circuits before bind; any failure of the three steps exits with status
    // 1.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "listen %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The limit is read back afterwards, so if setrlimit is refused the unchanged soft limit is
    // returned.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed affinity query or an empty set counts as one core, so callers never get zero.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::uint64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // CLOCK_MONOTONIC does not jump with wall-clock changes, so differences of these values are
    // durations.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

ScannedAnswer scan_answer(std::string_view bytes) {
    using Status = ScannedAnswer::Status;
    // Without the head's empty line the answer is still arriving, unless more than max_answer_head
    // bytes have already come, which counts as malformed.
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return {bytes.size() > max_answer_head ? Status::malformed : Status::incomplete, 0, 0};
    }
    // "HTTP/1.x NNN"
    if (!bytes.starts_with("HTTP/1.") || head_end < 12 || bytes[8] != ' ') return {Status::malformed, 0, 0};
    // The checks above guarantee bytes 8 to 11 exist; the three digits after the space make the
    // code, e.g. "HTTP/1.1 404 Not Found" gives 404.
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return {Status::malformed, 0, 0};
        code = code * 10 + (bytes[i] - '0');
    }

    constexpr std::string_view length_name = "content-length:";
    // Header lines start after the status line; the last one ends at head_end, whose CRLF is the
    // first half of the empty line, so the loop stops once line reaches head_end + 2.
    std::size_t line = bytes.find("\r\n") + 2;
    std::size_t body_length = 0;
    bool has_length = false;
    while (line < head_end + 2) {
        const auto line_end = bytes.find("\r\n", line);
        const auto text = bytes.substr(line, line_end - line);
        // The name must be followed by at least one character; the value skips leading blanks and
        // is read up to the next blank, and any other non-digit makes the answer malformed.
        if (text.size() > length_name.size() && equals_ignoring_case(text.substr(0, length_name.size()), length_name)) {
            auto value = text.substr(length_name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            if (value.empty()) return {Status::malformed, 0, 0};
            for (const char c : value) {
                if (c == ' ' || c == '\t') break;
                if (c < '0' || c > '9') return {Status::malformed, 0, 0};
                body_length = body_length * 10 + static_cast<std::size_t>(c - '0');
            }
            has_length = true;
        }
        line = line_end + 2;
    }
    // Without Content-Length the end of the body could not be found.
    if (!has_length) return {Status::malformed, 0, 0};
    // E.g. head_end 96 and Content-Length 24 give 96 + 4 + 24 = 124 bytes.
    const std::size_t length = head_end + 4 + body_length;
    if (bytes.size() < length) return {Status::incomplete, 0, 0};
    return {Status::complete, length, code};
}

// Returns false on a write error or a zero-byte write; EAGAIN and EINTR wait in poll until the
// socket is writable, with no timeout.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd wait{fd, POLLOUT, 0};
            ::poll(&wait, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

// Accepts exactly SOCKET or SOCKET --close; anything else prints usage and exits with status 2.
FloorOptions floor_options(int argc, char** argv, const char* program) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--close") != 0)) {
        std::fprintf(stderr, "usage: %s SOCKET [--close]\n", program);
        std::exit(2);
    }
    return {argv[1], argc == 3};
}

int listen_until_stopped(const char* path) {
    // A write to a peer that has closed then fails with EPIPE instead of ending the server.
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = listen_unix(path);
    listening_path = path;
    std::signal(SIGTERM, remove_socket_and_exit);
    std::signal(SIGINT, remove_socket_and_exit);
    return listener;
}

std::string_view floor_answer(bool close_each) {
    // Both answers carry the same 24-byte body; the close variant adds Connection: close so that
    // clients expect the connection to end.
    static constexpr std::string_view keep_alive_answer =
        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: Tue, 15 Dec 2026 18:34:32 GMT\r\n"
        "Content-Length: 24\r\n\r\n{\"message\":\"Not Found\"}\n";
    static constexpr std::string_view close_answer =
        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: Tue, 15 Dec 2026 18:34:32 GMT\r\n"
        "Content-Length: 24\r\nConnection: close\r\n\r\n{\"message\":\"Not Found\"}\n";
    return close_each ? close_answer : keep_alive_answer;
}

}  // namespace bench
