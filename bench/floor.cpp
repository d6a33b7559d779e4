// The floor: an epoll loop per usable core that writes one fixed answer for
// each request head it reads (each "\r\n\r\n"), without parsing anything.
// Its throughput is what the system calls alone allow.
// Usage: bench_floor SOCKET [--close]  (--close: close after each answer)

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.hpp"

namespace {

constexpr std::string_view keep_alive_answer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: Tue, 15 Dec 2026 18:34:32 GMT\r\n"
    "Content-Length: 24\r\n\r\n{\"message\":\"Not Found\"}\n";
constexpr std::string_view close_answer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: Tue, 15 Dec 2026 18:34:32 GMT\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\n{\"message\":\"Not Found\"}\n";
constexpr std::string_view head_end = "\r\n\r\n";

const char* socket_path = nullptr;

// How much of "\r\n\r\n" each connection's input ended with, by descriptor.
std::vector<unsigned char> matched;

void remove_socket_and_exit(int) {
    ::unlink(socket_path);
    ::_exit(0);
}

// Counts the request heads that end in `bytes`, carrying the partial match.
std::size_t count_heads(std::string_view bytes, unsigned char& match) {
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

void serve(int listener, bool close_each) {
    const auto answer = close_each ? close_answer : keep_alive_answer;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

    std::array<char, 64 * 1024> input;
    std::string output;
    std::array<epoll_event, 256> events;
    for (;;) {
        const int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < count; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == listener) {
                for (int peer; (peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    matched[static_cast<std::size_t>(peer)] = 0;
                    epoll_event added{};
                    added.events = EPOLLIN;
                    added.data.fd = peer;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, peer, &added);
                }
                continue;
            }
            const ssize_t received = ::read(fd, input.data(), input.size());
            if (received < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (received <= 0) {
                ::close(fd);
                continue;
            }
            const auto heads =
                count_heads({input.data(), static_cast<std::size_t>(received)}, matched[static_cast<std::size_t>(fd)]);
            if (heads == 0) continue;
            output.clear();
            for (std::size_t n = 0; n < heads; ++n) output += answer;
            if (!bench::write_all(fd, output) || close_each) ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--close") != 0)) {
        std::fprintf(stderr, "usage: bench_floor SOCKET [--close]\n");
        return 2;
    }
    socket_path = argv[1];
    const bool close_each = argc == 3;
    std::signal(SIGPIPE, SIG_IGN);
    matched.resize(bench::raise_descriptor_limit());
    const int listener = bench::listen_unix(socket_path);
    std::signal(SIGTERM, remove_socket_and_exit);
    std::signal(SIGINT, remove_socket_and_exit);

    std::vector<std::thread> others;
    for (unsigned i = 1; i < bench::usable_cores(); ++i) others.emplace_back(serve, listener, close_each);
    serve(listener, close_each);
}
