#pragma once

// What the benchmark programs share: Unix-socket set-up, the process's
// usable cores, the requests sent, the check that an answer is complete and
// what the floor servers answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bench {

inline constexpr std::string_view keep_alive_request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
inline constexpr std::string_view close_request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// A blocking stream socket connected to `path`, or -1 with errno set.
int connect_unix(const char* path);

// A non-blocking socket listening on `path`; exits the process on failure.
int listen_unix(const char* path);

void set_non_blocking(int fd);

// Raises the soft descriptor limit to the hard one; returns the new limit.
std::size_t raise_descriptor_limit();

// The number of cores this process may run on.
unsigned usable_cores();

std::uint64_t now_ns();

// Reads `bytes` from the first byte of an answer: the status line, the head
// up to its empty line and a body of the head's Content-Length.
struct ScannedAnswer {
    enum class Status : std::uint8_t { incomplete, complete, malformed };
    Status status = Status::incomplete;
    std::size_t length = 0;  // of the whole answer, once complete
    int code = 0;            // the status code, once complete
};
ScannedAnswer scan_answer(std::string_view bytes);

// Writes all of `bytes`, waiting for room when the socket is non-blocking.
bool write_all(int fd, std::string_view bytes);

// The floor servers' command line: SOCKET [--close]; exits on a bad one.
struct FloorOptions {
    const char* socket = nullptr;
    bool close_each = false;  // close each connection after its answer
};
FloorOptions floor_options(int argc, char** argv, const char* program);

// Listens on `path` as listen_unix does, and removes it when the process is
// told to stop (SIGTERM, SIGINT), which ends it; ignores SIGPIPE.
int listen_until_stopped(const char* path);

// The one answer a floor server writes for every request head.
std::string_view floor_answer(bool close_each);

// Counts the request heads that end in `bytes` (each "\r\n\r\n"), carrying
// in `match` how much of one the bytes before ended with.
inline std::size_t count_heads(std::string_view bytes, unsigned char& match) {
    constexpr std::string_view head_end = "\r\n\r\n";
    std::size_t heads = 0;
    for (const char c : bytes) {
        if (c == head_end[match]) {
            if (++match == head_end.size()) {
                ++heads;
                match = 0;
            }
        } else {
            match = c == '\r' ? 1 : 0;
        }
    }
    return heads;
}

}  // namespace bench
