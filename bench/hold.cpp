// The memory probe: opens N keep-alive connections, makes one request on
// each, and holds them all until it is ended, so that the server's resident
// memory can be read with N idle connections.
// Usage: bench_hold SOCKET N  (prints "held N" once all are idle)

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.hpp"

namespace {

// Makes one request on `fd` and reads its whole answer; false on any failure.
bool request_once(int fd) {
    if (!bench::write_all(fd, bench::keep_alive_request)) return false;
    std::array<char, 16 * 1024> input;
    std::size_t held = 0;
    for (;;) {
        const ssize_t received = ::read(fd, input.data() + held, input.size() - held);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return false;
        held += static_cast<std::size_t>(received);
        const auto answer = bench::scan_answer({input.data(), held});
        if (answer.status == bench::ScannedAnswer::Status::malformed) return false;
        if (answer.status == bench::ScannedAnswer::Status::complete) return answer.length == held;
        if (held == input.size()) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: bench_hold SOCKET N\n");
        return 2;
    }
    const auto count = static_cast<std::size_t>(std::atoi(argv[2]));
    if (bench::raise_descriptor_limit() < count + 16) {
        std::fprintf(stderr, "bench_hold: the descriptor limit is below %zu\n", count + 16);
        return 1;
    }
    std::vector<int> held;
    held.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = bench::connect_unix(argv[1]);
        if (fd < 0) {
            std::fprintf(stderr, "bench_hold: connection %zu: %s\n", i + 1, std::strerror(errno));
            return 1;
        }
        if (!request_once(fd)) {
            std::fprintf(stderr, "bench_hold: connection %zu: no complete answer\n", i + 1);
            return 1;
        }
        held.push_back(fd);
    }
    // A server that closed its idle connections would hold nothing for them.
    std::vector<pollfd> watched;
    for (const int fd : held) watched.push_back({fd, POLLIN | POLLRDHUP, 0});
    if (::poll(watched.data(), watched.size(), 0) != 0) {
        std::fprintf(stderr, "bench_hold: the server closed or wrote on an idle connection\n");
        return 1;
    }
    std::printf("held %zu\n", held.size());
    std::fflush(stdout);
    for (;;) ::pause();
}
