// A closed-loop load generator for HTTP/1.1 on a Unix-domain socket: each
// connection sends a batch of requests (one, or `depth` pipelined in one
// write), waits for every answer and sends the next. It prints the
// throughput, the latency percentiles and the errors of the measured window.

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <barrier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"

namespace {

using bench::now_ns;
using bench::ScannedAnswer;

// Flags that are not given keep these defaults; parse rejects zero connections, zero depth and a
// non-positive duration.
struct Options {
    std::string socket;
    unsigned connections = 1;
    unsigned threads = 0;  // one per usable core
    unsigned depth = 1;
    double duration = 5;
    double warmup = 0;
    bool close = false;  // a new connection per request
    int status = 404;    // the status every answer must have
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_load --socket PATH [--connections N] [--threads T] [--depth D]\n"
                 "                  [--duration SECONDS] [--warmup SECONDS] [--close] [--status CODE]\n");
    std::exit(2);
}

// Every flag but --close takes the next argument; atoi and atof give 0 for text that is not a
// number, so "--connections x" is rejected while "--threads x" falls back to one thread per core.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--close") {
            options.close = true;
            continue;
        }
        // A value-taking flag given as the last argument has no value.
        if (i + 1 == argc) usage();
        const char* value = argv[++i];
        if (name == "--socket") options.socket = value;
        else if (name == "--connections") options.connections = static_cast<unsigned>(std::atoi(value));
        else if (name == "--threads") options.threads = static_cast<unsigned>(std::atoi(value));
        else if (name == "--depth") options.depth = static_cast<unsigned>(std::atoi(value));
        else if (name == "--duration") options.duration = std::atof(value);
        else if (name == "--warmup") options.warmup = std::atof(value);
        else if (name == "--status") options.status = std::atoi(value);
        else usage();
    }
    if (options.socket.empty() || options.connections == 0 || options.depth == 0 || options.duration <= 0) usage();
    // A closing connection answers one request, so a pipelined batch would lose its later answers.
    if (options.close && options.depth != 1) {
        std::fprintf(stderr, "--close sends one request per connection: --depth must be 1\n");
        std::exit(2);
    }
    return options;
}

// Latencies in nanoseconds, in buckets 1/32 of a power of two wide.
class Histogram {
public:
    void add(std::uint64_t value) { ++counts_[index(value)]; }

    void merge(const Histogram& other) {
        for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    }

    // The value below which `fraction` of the samples lie, at its bucket's middle.
    double percentile(double fraction) const {
        std::uint64_t total = 0;
        for (const auto count : counts_) total += count;
        if (total == 0) return 0;
        // Rank is 1-based: with 100 samples, p50 gives floor(0.5 * 99) + 1 = 50 and p99 gives
        // floor(0.99 * 99) + 1 = 99.
        const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(total - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            // Returns the middle between this bucket's lower bound and the next one's.
            if (seen >= rank) return (static_cast<double>(lower(i)) + static_cast<double>(lower(i + 1))) / 2;
        }
        return static_cast<double>(lower(counts_.size() - 1));
    }

private:
    static constexpr int sub_bits = 5;
    static constexpr std::uint64_t sub_count = 1u << sub_bits;

    // Values below 32 get one bucket each; above that, the bucket is picked by the top bit's
    // position and the 5 bits under it, e.g. 100 (top bit 6) gives (2 << 5) + ((100 >> 1) & 31) =
    // 64 + 18 = 82.
    static std::size_t index(std::uint64_t value) {
        if (value < sub_count) return value;
        const int exponent = 63 - __builtin_clzll(value);
        return (static_cast<std::size_t>(exponent - sub_bits + 1) << sub_bits) +
               ((value >> (exponent - sub_bits)) & (sub_count - 1));
    }

    // Inverse of index: bucket 82 gives exponent 6 and (32 + 18) << 1 = 100, and bucket 83 starts
    // at 102, so bucket 82 holds 100 and 101.
    static std::uint64_t lower(std::size_t index) {
        if (index < sub_count) return index;
        const auto exponent = static_cast<int>(index >> sub_bits) + sub_bits - 1;
        return (sub_count + (index & (sub_count - 1))) << (exponent - sub_bits);
    }

    // 60 groups of 32 buckets; the highest index, for top bit 63, is 59 * 32 + 31 = 1919.
    std::array<std::uint64_t, (64 - sub_bits + 1) << sub_bits> counts_{};
};

struct Connection {
    int fd = -1;
    unsigned outstanding = 0;  // answers still due for the batch sent
    // When the batch's first write was made; every answer of the batch is timed from it.
    std::uint64_t sent_at = 0;
    std::size_t written = 0;  // of the batch
    bool waits_for_room = false;
    // Bytes read but not yet taken as complete answers, kept at the front of input.
    std::size_t held = 0;  // bytes in `input`
    std::array<char, 16 * 1024> input;
};

// Nanoseconds on now_ns's clock; answers completing in [start, end) are measured.
struct Window {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// One thread's share of the connections, served by an epoll loop of its own.
class Worker {
public:
    Worker(const Options& options, unsigned connections) : options_(options), connections_(connections) {
        // The batch is the request repeated depth times and written as one stream, so pipelined
        // requests leave together.
        const auto request = options.close ? bench::close_request : bench::keep_alive_request;
        for (unsigned i = 0; i < options.depth; ++i) batch_ += request;
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        // Each Connection is allocated on its own so its address stays fixed while epoll holds it
        // as data.ptr.
        for (auto& connection : connections_) connection = std::make_unique<Connection>();
    }

    ~Worker() {
        for (auto& connection : connections_) close(*connection);
        ::close(epoll_);
    }

    // Connects every connection; ahead of the run so that it starts all at once.
    void connect_all() {
        // A connection that fails to connect counts an error and stays at fd -1, and run skips it.
        for (auto& connection : connections_) open(*connection);
    }

    void run(const Window& window) {
        window_ = window;
        for (auto& connection : connections_) {
            // Connections that failed in connect_all have fd -1 and start no batch.
            if (connection->fd >= 0) send(*connection, now_ns());
        }
        std::array<epoll_event, 256> events;
        // Ends at the window's end or once no connection is open; the 50 ms wait timeout lets the
        // end be noticed with no events.
        for (std::uint64_t now = now_ns(); now < window_.end && live_ > 0; now = now_ns()) {
            const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            // Read again after the wait, so every answer handled in this wake-up is timed at the
            // same instant.
            now = now_ns();
            for (int i = 0; i < count; ++i) {
                auto& connection = *static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
                // An event returned in the same batch may be for a connection that an earlier
                // event closed.
                if (connection.fd < 0) continue;
                if (events[static_cast<std::size_t>(i)].events & EPOLLOUT) flush(connection);
                // flush can close the connection through fail, so the descriptor is checked again
                // before reading.
                if (connection.fd >= 0 &&
                    (events[static_cast<std::size_t>(i)].events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
                    receive(connection, now);
            }
        }
    }

    Histogram latencies;
    std::uint64_t measured = 0;  // answers completed inside the window
    std::uint64_t answers = 0;   // answers completed at any time
    // Counts failed connects, broken or overfull connections, unexpected answers and answers with
    // the wrong status.
    std::uint64_t errors = 0;

private:
    // State from a connection closed earlier is reset here; outstanding is set by send. Only input
    // is watched until a write waits for room.
    bool open(Connection& connection) {
        connection.fd = bench::connect_unix(options_.socket.c_str());
        if (connection.fd < 0) {
            ++errors;
            return false;
        }
        ++live_;
        bench::set_non_blocking(connection.fd);
        connection.held = 0;
        connection.waits_for_room = false;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &connection;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event);
        return true;
    }

    void close(Connection& connection) {
        // Closing twice is harmless; closing the descriptor also drops it from the epoll set.
        if (connection.fd < 0) return;
        ::close(connection.fd);
        connection.fd = -1;
        --live_;
    }

    void watch(Connection& connection, std::uint32_t interest) {
        epoll_event event{};
        event.events = interest;
        event.data.ptr = &connection;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
    }

    void send(Connection& connection, std::uint64_t now) {
        connection.outstanding = options_.depth;
        connection.sent_at = now;
        connection.written = 0;
        flush(connection);
    }

    void flush(Connection& connection) {
        // Resumes where the last partial write stopped.
        while (connection.written < batch_.size()) {
            const ssize_t written =
                ::write(connection.fd, batch_.data() + connection.written, batch_.size() - connection.written);
            if (written > 0) {
                connection.written += static_cast<std::size_t>(written);
            } else if (written < 0 && errno == EAGAIN) {
                // EPOLLOUT is added only once per wait, however many times the socket is full.
                if (!connection.waits_for_room) watch(connection, EPOLLIN | EPOLLOUT);
                connection.waits_for_room = true;
                return;
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                // A zero-byte write or any other error ends this connection through fail.
                fail(connection);
                return;
            }
        }
        // Once the batch is all written, EPOLLOUT is dropped so a writable socket does not wake
        // the loop again.
        if (connection.waits_for_room) watch(connection, EPOLLIN);
        connection.waits_for_room = false;
    }

    void receive(Connection& connection, std::uint64_t now) {
        auto& input = connection.input;
        const ssize_t received = ::read(connection.fd, input.data() + connection.held, input.size() - connection.held);
        // A wake-up with nothing to read; the connection stays as it is.
        if (received < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (received <= 0) {
            fail(connection);  // the server closed or broke the connection before its answers
            return;
        }
        connection.held += static_cast<std::size_t>(received);

        std::size_t taken = 0;
        while (taken < connection.held) {
            const auto answer = bench::scan_answer({input.data() + taken, connection.held - taken});
            if (answer.status == ScannedAnswer::Status::incomplete) break;
            // More answers than requests outstanding means the stream is out of step, so the
            // connection is replaced.
            if (answer.status == ScannedAnswer::Status::malformed || connection.outstanding == 0) {
                fail(connection);
                return;
            }
            taken += answer.length;
            --connection.outstanding;
            ++answers;
            // A wrong status is still a complete answer: it is taken and the batch goes on.
            if (answer.code != options_.status) ++errors;
            // Answers completing in the warm-up or after the window are counted in answers but not
            // measured.
            if (now >= window_.start && now < window_.end) {
                ++measured;
                latencies.add(now - connection.sent_at);
            }
        }
        if (taken > 0) {
            // E.g. depth 4 and a read holding 2.5 answers: two are taken, outstanding falls to 2
            // and the half answer moves to the front to wait for its rest.
            std::memmove(input.data(), input.data() + taken, connection.held - taken);
            connection.held -= taken;
        }
        // A full buffer after compaction holds no complete answer, so no answer that large can
        // ever be read.
        if (connection.held == input.size()) {
            fail(connection);  // an answer larger than the buffer
            return;
        }
        // After the window's end no new batch is sent, and the connection idles until run returns.
        if (connection.outstanding > 0 || now >= window_.end) return;
        if (options_.close) {
            close(connection);
            // If the reconnect fails, open has counted the error and this connection stays closed.
            if (!open(connection)) return;
        }
        send(connection, now);
    }

    // Counts the error and carries on with a new connection.
    void fail(Connection& connection) {
        ++errors;
        close(connection);
        // Before the window's end the connection is replaced and a new batch sent; afterwards it
        // stays closed.
        if (now_ns() < window_.end && open(connection)) send(connection, now_ns());
    }

    const Options& options_;
    std::string batch_;
    int epoll_ = -1;
    std::vector<std::unique_ptr<Connection>> connections_;
    unsigned live_ = 0;
    Window window_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    // A write to a connection the server closed then fails with EPIPE and goes to fail instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    bench::raise_descriptor_limit();

    unsigned threads = options.threads != 0 ? options.threads : bench::usable_cores();
    // Capped so that every worker gets at least one connection.
    if (threads > options.connections) threads = options.connections;
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < threads; ++i) {
        // The remainder goes to the first workers: 10 connections on 4 threads give 3, 3, 2 and 2.
        const unsigned share = options.connections / threads + (i < options.connections % threads ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(options, share));
    }

    Window window;
    const auto warmup = static_cast<std::uint64_t>(options.warmup * 1e9);
    const auto duration = static_cast<std::uint64_t>(options.duration * 1e9);
    // The completion step runs once, after every worker has connected and before any leaves the
    // barrier, so all of them see the same window.
    std::barrier connected(static_cast<std::ptrdiff_t>(threads), [&]() noexcept {
        window.start = now_ns() + warmup;
        window.end = window.start + duration;
    });
    std::vector<std::thread> running;
    for (auto& worker : workers) {
        running.emplace_back([&worker, &connected, &window] {
            worker->connect_all();
            connected.arrive_and_wait();
            worker->run(window);
        });
    }
    for (auto& thread : running) thread.join();

    Histogram latencies;
    std::uint64_t measured = 0;
    std::uint64_t answers = 0;
    std::uint64_t errors = 0;
    for (const auto& worker : workers) {
        latencies.merge(worker->latencies);
        measured += worker->measured;
        answers += worker->answers;
        errors += worker->errors;
    }
    // rps divides the measured answers by the configured duration; errors and answers cover the
    // whole run, warm-up and tail included.
    std::printf("requests=%llu seconds=%.2f rps=%.0f p50_us=%.1f p99_us=%.1f errors=%llu answers=%llu\n",
                static_cast<unsigned long long>(measured), options.duration,
                static_cast<double>(measured) / options.duration, latencies.percentile(0.50) / 1000,
                latencies.percentile(0.99) / 1000, static_cast<unsigned long long>(errors),
                static_cast<unsigned long long>(answers));
    return 0;
}
