// The epoll floor: an epoll loop per usable core that writes one fixed answer
// for each request head it reads (each "\r\n\r\n"), without parsing anything.
// Its throughput is what a read and a write per request allow.
// Usage: bench_floor SOCKET [--close]  (--close: close after each answer)

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.hpp"

namespace {

// How much of "\r\n\r\n" each connection's input ended with, by descriptor.
std::vector<unsigned char> matched;

void serve(int listener, bool close_each) {
    const auto answer = bench::floor_answer(close_each);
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
            const auto heads = bench::count_heads({input.data(), static_cast<std::size_t>(received)},
                                                  matched[static_cast<std::size_t>(fd)]);
            if (heads == 0) continue;
            output.clear();
            for (std::size_t n = 0; n < heads; ++n) output += answer;
            if (!bench::write_all(fd, output) || close_each) ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench::floor_options(argc, argv, "bench_floor");
    matched.resize(bench::raise_descriptor_limit());
    const int listener = bench::listen_until_stopped(options.socket);

    std::vector<std::thread> others;
    for (unsigned i = 1; i < bench::usable_cores(); ++i) others.emplace_back(serve, listener, options.close_each);
    serve(listener, options.close_each);
}
