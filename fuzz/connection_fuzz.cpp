// Fuzzes a whole connection of the HTTP server in this process: each input
// is what a client sends on one connection, over a socket pair, before it
// ends its sending side. Whatever the server sends back must be well-formed
// answers, maybe ended by one of its refusals, and nothing after an answer
// that closes; the server must close the connection and write no
// diagnostic line.
//
// Input: one control byte, then the bytes sent. Bits 0-1 of the control
// byte give the number of writes less one, bits 2-4 where they are cut, and
// bits 5-7 how often the bytes are repeated: once for 0 to 3, else 2, 8, 32
// or 128 times, for long pipelines that cross the input buffer's blocks.
// With bits 2-7 all set the bytes are sent once, behind a request head that
// nearly fills the head limit (the report then shows only the bytes after
// it). Each write waits until the server has taken the one before.
//
// Built once on each engine: fuzz_connection on the portable one,
// fuzz_connection_uring (VORN_FUZZ_URING) on io_uring.

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/refusal.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "io/engines.hpp"
#include "web/not_found.hpp"
#include "web/service.hpp"

namespace {

using namespace vorn;

std::string_view sent;  // the input being served, for the fault report

// The report shows the start of what went each way.
[[noreturn]] void fail(std::string_view why, std::string_view received) {
    constexpr std::size_t shown = 4096;
    const auto start = [](std::string_view bytes) { return bytes.substr(0, shown); };
    std::fprintf(stderr, "connection fault: %.*s\n--- sent (%zu bytes):\n%.*s\n--- received (%zu bytes):\n%.*s\n",
                 int(why.size()), why.data(), sent.size(), int(start(sent).size()), start(sent).data(), received.size(),
                 int(start(received).size()), start(received).data());
    std::abort();
}

#if VORN_FUZZ_URING
using Engine = io::UringEngine;
#else
using Engine = io::AsioEngine;
#endif
using Accepted = io::Accepted<Engine::Socket>;

// Gives the server one end of a socket pair at each accept.
class PairListener {
public:
    io::Task<Accepted> accept(Engine& engine, Engine::Worker& target) {
        for (;;) {
            if (const int fd = take(); fd >= 0) {
                auto socket = Engine::Socket::adopt(target, fd);
                if (!socket) fail("cannot attach the server's end", "");
                co_return Accepted{std::move(*socket), std::nullopt, false};
            }
            co_await NextHandOver{*this, engine};
        }
    }

    platform::MaybeError close() { return std::nullopt; }

    void hand_over(int fd) {
        std::lock_guard lock(mutex_);
        pending_.push_back(fd);
        if (!waiting_) return;
        const auto task = std::exchange(waiting_, {});
        engine_->post(
            engine_->worker(0), [](void* waiting) { io::run_tasks(std::coroutine_handle<>::from_address(waiting)); },
            task.address());
    }

private:
    struct NextHandOver {
        PairListener& listener;
        Engine& engine;

        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> task) {
            std::lock_guard lock(listener.mutex_);
            if (!listener.pending_.empty()) return false;
            listener.waiting_ = task;
            listener.engine_ = &engine;
            return true;
        }
        void await_resume() const noexcept {}
    };

    int take() {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return -1;
        const int fd = pending_.front();
        pending_.pop_front();
        return fd;
    }

    std::mutex mutex_;
    std::deque<int> pending_;
    std::coroutine_handle<> waiting_;
    Engine* engine_ = nullptr;
};

// A connection served without a fault writes no diagnostic line.
class FailingLog final : public http::DiagnosticLog {
public:
    void write_line(std::string_view text) override { fail("diagnostic line: " + std::string(text), ""); }
};

// One server for every input, as a long-running process has it.
struct Serving {
    Engine engine{1};
    web::Service service;
    FailingLog log;
    http::Server<Engine> server{engine};
    PairListener listener;
    std::thread serving;

    Serving() {
        server.set_handler(service);
        server.set_diagnostic_log(log);
        serving = std::thread([this] { server.serve(listener); });
    }
};

Serving& serving() {
    // Never destroyed: the server keeps serving until the process ends.
    static Serving* const instance = new Serving;
    return *instance;
}

std::size_t unread_by_server(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) fail("SIOCOUTQ failed", "");
    return static_cast<std::size_t>(queued);
}

// Reads what is there; false once the server has ended its sending side.
bool read_available(int fd, std::string& received) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        return false;
    }
}

void wait_for(int fd, short events) {
    pollfd ready{fd, events, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
}

// Once the server has closed its end, waits until it has let go of the
// connection, so that each input frees what it allocated and the fuzzer's
// leak check need not look. A connection that lingers after a too-large
// request is left to end by itself. Only this thread makes descriptors, so
// the number of the server's end is not yet taken again.
void wait_until_let_go(int server_end) {
    if (::fcntl(server_end, F_GETFD) != -1) return;
    // The connection ends in the handler that closes it, on the one thread.
    std::promise<void> passed;
    auto& engine = serving().engine;
    engine.post(
        engine.worker(0), [](void* waiting) { static_cast<std::promise<void>*>(waiting)->set_value(); }, &passed);
    passed.get_future().wait();
}

// Sends `pieces` one after another, reading the answers meanwhile, then ends
// the sending side and reads until the server has ended its own.
std::string converse(const std::vector<std::string_view>& pieces) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair failed", "");
    const int client = ends[0];
    const int server_end = ends[1];
    serving().listener.hand_over(server_end);

    std::string received;
    bool open = true;
    for (std::string_view piece : pieces) {
        while (open && !piece.empty()) {
            const ssize_t n = ::send(client, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                piece.remove_prefix(static_cast<std::size_t>(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(client, POLLIN | POLLOUT);
                open = read_available(client, received);
            } else if (errno != EINTR) {
                open = false;  // the server has closed
            }
        }
        // The next piece goes out only once the server has read this one;
        // it mostly has within a few yields, and sleeping would be slower.
        for (int spins = 0; open && unread_by_server(client) > 0; ++spins) {
            if (spins < 1000) {
                std::this_thread::yield();
            } else {
                pollfd ready{client, POLLIN, 0};
                ::poll(&ready, 1, 1);
            }
            open = read_available(client, received);
        }
    }
    ::shutdown(client, SHUT_WR);
    while (open) {
        wait_for(client, POLLIN);
        open = read_available(client, received);
    }
    ::close(client);
    wait_until_let_go(server_end);
    return received;
}

bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_http_date(std::string_view text) {
    // "Tue, 15 Dec 2026 18:16:12 GMT"
    constexpr std::string_view days = "Sun Mon Tue Wed Thu Fri Sat ";
    constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return false;
    const auto day = std::string(text.substr(0, 3)) + ' ';
    const auto month = std::string(text.substr(8, 3)) + ' ';
    return days.find(day) % 4 == 0 && months.find(month) % 4 == 0 && is_digits(text.substr(5, 2)) &&
           is_digits(text.substr(12, 4)) && is_digits(text.substr(17, 2)) && is_digits(text.substr(20, 2)) &&
           is_digits(text.substr(23, 2));
}

constexpr std::array refusals = {
    http::Refusal::bad_request,         http::Refusal::missing_host,   http::Refusal::malformed_host,
    http::Refusal::invalid_header_name, http::Refusal::head_too_large, http::Refusal::unsupported_transfer_encoding,
    http::Refusal::unsupported_version,
};

struct Fields {
    std::string_view content_type, date, content_length, connection;
    bool has_content_type = false, has_date = false, has_content_length = false, has_connection = false;
};

void take_field(std::string_view line, Fields& fields, std::string_view received) {
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) fail("header line without \": \"", received);
    const auto name = line.substr(0, colon);
    const auto value = line.substr(colon + 2);
    const auto set = [&](bool& seen, std::string_view& slot) {
        if (seen) fail("a header field twice", received);
        seen = true;
        slot = value;
    };
    if (name == "Content-Type") set(fields.has_content_type, fields.content_type);
    else if (name == "Date") set(fields.has_date, fields.date);
    else if (name == "Content-Length") set(fields.has_content_length, fields.content_length);
    else if (name == "Connection") set(fields.has_connection, fields.connection);
    else fail("unknown header field", received);
}

// Takes one answer off the front of `rest`; true when it closes the connection.
bool take_answer(std::string_view& rest, std::string_view received) {
    const auto head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) fail("an answer head cut off", received);
    std::string_view head = rest.substr(0, head_end + 2);
    const auto line_end = head.find("\r\n");
    const auto status_line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    const bool http_1_0 = status_line.starts_with("HTTP/1.0 ");
    if (!http_1_0 && !status_line.starts_with("HTTP/1.1 ")) fail("bad status line version", received);
    const auto status = status_line.substr(9);
    if (status != "200 OK" && status != "404 Not Found" && status != "417 Expectation Failed")
        fail("unexpected status", received);

    Fields fields;
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        take_field(head.substr(0, end), fields, received);
        head.remove_prefix(end + 2);
    }
    if (!fields.has_date || !is_http_date(fields.date)) fail("missing or malformed Date", received);
    if (fields.has_connection && fields.connection != "close" && fields.connection != "keep-alive")
        fail("unexpected Connection value", received);
    if (fields.connection == "keep-alive" && !http_1_0) fail("keep-alive on an HTTP/1.1 answer", received);
    if (fields.has_content_length && !is_digits(fields.content_length)) fail("bad Content-Length", received);

    const std::size_t length = fields.has_content_length ? std::stoul(std::string(fields.content_length)) : 0;
    if (rest.size() - head_end - 4 < length) fail("an answer body cut off", received);
    const auto body = rest.substr(head_end + 4, length);
    rest.remove_prefix(head_end + 4 + length);

    if (status == "404 Not Found") {
        // The JSON answer, or the HEAD answer without body and content fields.
        if (fields.has_content_type) {
            if (fields.content_type != "application/json" ||
                (body != web::not_found_body && body != web::not_found_body_indented))
                fail("unexpected not-found body", received);
        } else if (fields.has_content_length) {
            fail("body fields on a HEAD answer", received);
        }
    } else if (fields.has_content_type || (fields.has_content_length && fields.content_length != "0")) {
        fail("a 200 or 417 answer must have an empty body", received);
    }
    if (status == "417 Expectation Failed" && fields.connection != "close") fail("417 without close", received);
    return fields.connection == "close" || (http_1_0 && fields.connection != "keep-alive");
}

void check_received(std::string_view received) {
    std::string_view rest = received;
    while (!rest.empty()) {
        for (const auto refusal : refusals) {
            const auto text = http::refusal_text(refusal);
            if (rest.starts_with(text)) {
                if (rest.size() != text.size()) fail("bytes after a refusal", received);
                return;
            }
        }
        if (take_answer(rest, received) && !rest.empty()) fail("bytes after the last answer", received);
    }
}

std::vector<std::string_view> cut(std::string_view bytes, std::uint8_t control) {
    const std::size_t pieces = 1 + (control & 3);
    std::uint32_t mix = (control >> 2) & 7;
    std::vector<std::string_view> cuts;
    for (std::size_t i = 1; i < pieces && !bytes.empty(); ++i) {
        mix = mix * 1103515245u + 12345u;
        const std::size_t at = (mix >> 8) % (bytes.size() + 1);
        cuts.push_back(bytes.substr(0, at));
        bytes.remove_prefix(at);
    }
    cuts.push_back(bytes);
    return cuts;
}

// "GET / HTTP/1.1", "Host", and an unended field that leaves this much room.
std::string nearly_full_head(std::size_t room) {
    std::string head = "GET / HTTP/1.1\r\nHost: fuzz\r\nX-Fill: ";
    head.append(http::max_head_bytes - room - head.size(), 'a');
    return head;
}

}  // namespace

#if VORN_FUZZ_URING
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!io::UringEngine::granted()) {
        std::puts("fuzz_connection_uring: this kernel grants no io_uring engine; nothing fuzzed");
        std::exit(0);
    }
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((control & 0xfc) == 0xfc) {
        static const std::string filled = nearly_full_head(256);
        sent = payload;
        auto pieces = cut(payload, control);
        pieces.insert(pieces.begin(), filled);
        check_received(converse(pieces));
        return 0;
    }
    const unsigned repeat = control >> 5;
    const unsigned copies = repeat < 4 ? 1 : 2u << (2 * (repeat - 4));
    std::string bytes;
    for (unsigned copy = 0; copy < copies; ++copy) bytes += payload;
    sent = bytes;
    check_received(converse(cut(bytes, control)));
    return 0;
}
