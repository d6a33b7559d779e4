#include "http/connection.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "http/answer.hpp"
#include "http/http_date.hpp"
#include "http/refusal.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"
#include "platform/system.hpp"

namespace vorn::http {

namespace {

// Of a body the handler left unread, less than this still allows keep-alive.
constexpr std::uint64_t unread_body_limit = 262'144;
// What the server reads of a body sent with a server-wide OPTIONS request.
constexpr std::uint64_t options_body_limit = 4'096;
// How long a too-large request's connection stays after its sending side ends.
constexpr auto linger_time = std::chrono::milliseconds(500);
// A new connection without a request is left to the shutdown this long.
constexpr std::time_t new_connection_grace_seconds = 5;
constexpr std::size_t panic_trace_limit = 65'536;

constexpr std::uint64_t pack(Connection::State state, std::time_t second) noexcept {
    return (static_cast<std::uint64_t>(second) << 2) | static_cast<std::uint64_t>(state);
}
constexpr Connection::State state_of(std::uint64_t word) noexcept { return Connection::State(word & 3); }
constexpr std::time_t second_of(std::uint64_t word) noexcept { return static_cast<std::time_t>(word >> 2); }

bool would_block(const std::error_code& failed) noexcept {
    return failed == asio::error::would_block || failed == asio::error::try_again;
}

}  // namespace

Connection::Connection(Server& server, platform::StreamSocket socket)
    : server_(server), socket_(std::move(socket)), state_(pack(State::fresh, std::time(nullptr))) {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
}

Connection::~Connection() { server_.remove(*this); }

void Connection::start(std::shared_ptr<Connection> connection) {
    // The connection is used only on the thread of its own context.
    const auto executor = connection->socket_.get_executor();
    asio::post(executor, [connection = std::move(connection)]() mutable {
        auto& self = *connection;
        self.wait_for_request(std::move(connection));
    });
}

void Connection::wait_for_request(std::shared_ptr<Connection> self) {
    // No task waits: an idle connection holds its socket, this small read and
    // the few bytes it reads into, which the connection's input takes over.
    socket_.async_read_some(asio::buffer(first_bytes_), [self = std::move(self)](const asio::error_code& failed,
                                                                               std::size_t received) mutable {
        auto& connection = *self;
        if (failed) {
            connection.close();
            return;
        }
        const auto into = connection.input_.space(received);
        std::copy_n(connection.first_bytes_.begin(), received, into.begin());
        connection.input_.commit(received);
        connection.serve_requests(std::move(self)).start();
    });
}

Detached Connection::serve_requests(std::shared_ptr<Connection> self) {
    const bool stays_open = co_await serve();
    if (stays_open) wait_for_request(std::move(self));
}

bool Connection::become(State state) noexcept {
    auto word = state_.load(std::memory_order_acquire);
    const auto entered = pack(state, std::time(nullptr));
    while (state_of(word) != State::closed) {
        if (state_.compare_exchange_weak(word, entered, std::memory_order_acq_rel)) return true;
    }
    return false;
}

bool Connection::close_if_unused(std::time_t now, std::vector<std::shared_ptr<Connection>>& held) {
    auto word = state_.load(std::memory_order_acquire);
    const State state = state_of(word);
    const bool unused =
        state == State::idle || (state == State::fresh && now - second_of(word) > new_connection_grace_seconds);
    if (!unused) return state == State::closed;
    auto self = weak_from_this().lock();
    if (self == nullptr) return true;  // already on its way out
    held.push_back(self);
    if (!state_.compare_exchange_strong(word, pack(State::closed, now), std::memory_order_acq_rel)) return false;
    // The socket belongs to the connection's own thread.
    asio::post(socket_.get_executor(), [self = std::move(self)] {
        asio::error_code ignored;
        self->socket_.close(ignored);
    });
    return true;
}

void Connection::close() noexcept {
    state_.store(pack(State::closed, std::time(nullptr)), std::memory_order_release);
    asio::error_code ignored;
    socket_.close(ignored);
}

Task<bool> Connection::serve() {
    bool stays_open = false;
    for (;;) {
        const Next outcome = co_await exchange();
        if (outcome == Next::close) break;
        // Requests read ahead wait their turn, but not past the start of a stop.
        if (!input_.empty() && !server_.shutting_down()) continue;
        const bool flushed = co_await flush();
        stays_open = flushed && become(State::idle) && !server_.shutting_down();
        break;
    }
    if (!stays_open) {
        close();
        co_return false;
    }
    // Waiting without limit for the next request holds no buffer.
    input_.release();
    output_.release();
    co_return true;
}

Task<std::optional<Request>> Connection::read_head() {
    HeadParser parser;
    parser.reset(after_post_);
    auto status = parser.parse(input_.unread());
    while (status == HeadParser::Status::incomplete) {
        if (!output_.empty()) {
            // The answers before this request are complete: the connection is idle.
            const bool flushed = co_await flush();
            if (!flushed || !become(State::idle) || server_.shutting_down()) co_return std::nullopt;
        }
        std::size_t received = 0;
        const auto failed = co_await read_some(input_.space(max_head_bytes - input_.unread().size()), received);
        if (failed) {
            if (!parser.has_request_bytes(input_.unread())) co_return std::nullopt;
            if (!become(State::active)) co_return std::nullopt;
            // A request cut off by the end of the input is refused; a failed read gets nothing.
            if (failed == asio::error::eof) co_await write_all(refusal_text(Refusal::bad_request));
            co_return std::nullopt;
        }
        input_.commit(received);
        status = parser.parse(input_.unread());
    }
    if (!become(State::active)) co_return std::nullopt;
    if (status == HeadParser::Status::refused) {
        const bool flushed = co_await flush();
        if (flushed) {
            const bool sent = co_await write_all(refusal_text(parser.refusal()));
            if (sent && parser.refusal() == Refusal::head_too_large) co_await linger();
        }
        co_return std::nullopt;
    }
    // Taking the head moves no byte: the request's views stay valid.
    input_.consume(parser.head_length());
    co_return parser.request();
}

Task<Connection::Next> Connection::exchange() {
    const auto head = co_await read_head();
    if (!head) co_return Next::close;
    const Request& request = *head;
    const bool head_method = request.method == "HEAD";
    const bool options_star = request.method == "OPTIONS" && request.target == "*";
    after_post_ = request.method == "POST";
    // 1.0 without "keep-alive", or "close" on later versions.
    const bool asked_close = request.is_1_0() ? !request.wants_keep_alive : request.wants_close;
    Body body{request.framing, request.content_length, {}, request.framing == BodyFraming::none, false};

    Answer answer;
    bool too_large = false;
    if (request.expectation_failed) {
        answer.set_status(417);
        answer.set_field("Connection", "close");
    } else if (options_star) {
        answer.set_field("Content-Length", "0");
        const auto dropped = co_await drop_body(body, options_body_limit + 1);
        if (dropped > options_body_limit) {
            too_large = true;
            answer.set_field("Connection", "close");
        }
    } else {
        bool panicked = true;
        try {
            server_.handler().serve(request, answer);
            panicked = false;
        } catch (const std::exception& failure) {
            report_panic(failure.what());
        } catch (...) {
            report_panic("unknown failure");
        }
        if (panicked) {
            co_await flush();
            co_return Next::close;
        }
    }
    // Views into the request end here: reading the body may move the input.

    Framing framing;
    framing.http_1_1 = request.at_least_1_1();
    framing.add_content_length = !answer.has_field("Content-Length") && !(head_method && answer.body().empty());
    bool closing = server_.shutting_down() || too_large || answer.has_field("Connection");
    if (request.is_1_0()) {
        if (!request.wants_keep_alive) closing = true;
        else if (!answer.has_field("Connection")) framing.connection = ConnectionField::keep_alive;
    } else if (request.wants_close || request.http2_preface) {
        closing = true;
    }
    if (request.at_least_1_1() && request.expects_continue && !body.ended) closing = true;
    if (!closing && !body.ended) {
        // The client may not read the answer before it has sent its whole body.
        if (body.framing == BodyFraming::length && body.left >= unread_body_limit) {
            too_large = true;
        } else {
            // Its end may come right after the byte over the limit, in the same read.
            const auto dropped = co_await drop_body(body, unread_body_limit + 1);
            too_large = dropped > unread_body_limit;
            closing = body.failed;
        }
        if (too_large) {
            closing = true;
            framing.connection = ConnectionField::close;
        }
    }
    // Waiting for the body may have let a shutdown begin: this head is then the last.
    const bool shutting_down = server_.shutting_down();
    closing = closing || shutting_down;
    if (closing && request.at_least_1_1() && framing.connection != ConnectionField::close) {
        if (shutting_down) {
            framing.drop_handler_connection = true;
            framing.connection = ConnectionField::close;
        } else if (!answer.has_field("Connection")) {
            framing.connection = ConnectionField::close;
        }
    }

    const auto body_bytes = head_method ? std::string_view{} : answer.body();
    auto space = output_.space();
    std::size_t head_size = write_answer_head(space, answer, current_http_date(), framing);
    if (head_size == 0 || space.size() - head_size < body_bytes.size()) {
        const bool flushed = co_await flush();
        if (!flushed) co_return Next::close;
        space = output_.space();
        head_size = write_answer_head(space, answer, current_http_date(), framing);
    }
    output_.commit(head_size);
    if (space.size() - head_size >= body_bytes.size()) {
        std::copy(body_bytes.begin(), body_bytes.end(), space.begin() + static_cast<std::ptrdiff_t>(head_size));
        output_.commit(body_bytes.size());
    } else {
        const bool flushed = co_await flush();
        if (!flushed) co_return Next::close;
        const bool written = co_await write_all(body_bytes);
        if (!written) co_return Next::close;
    }
    if (!closing) co_return Next::keep;

    const bool flushed = co_await flush();
    if (!flushed) co_return Next::close;
    const bool announces_more = body.framing == BodyFraming::length && body.left > unread_body_limit;
    if (!body.ended && !announces_more && !(asked_close && body.framing != BodyFraming::chunked))
        co_await drop_body(body, unread_body_limit);
    if (too_large) co_await linger();
    co_return Next::close;
}

Task<std::uint64_t> Connection::drop_body(Body& body, std::uint64_t budget) {
    std::uint64_t dropped = 0;
    while (!body.ended && !body.failed && dropped < budget) {
        const auto unread = input_.unread();
        if (unread.empty()) {
            std::size_t received = 0;
            const bool flushed = co_await flush();
            if (!flushed) {
                body.failed = true;
                break;
            }
            const auto failed = co_await read_some(input_.space(InputBuffer::block_size), received);
            if (failed) {
                body.failed = true;
                break;
            }
            input_.commit(received);
            continue;
        }
        if (body.framing == BodyFraming::length) {
            const auto take = std::min<std::uint64_t>({body.left, budget - dropped, unread.size()});
            input_.consume(static_cast<std::size_t>(take));
            dropped += take;
            body.left -= take;
            body.ended = body.left == 0;
        } else {
            const auto step = body.decoder.consume(unread, budget - dropped);
            input_.consume(step.consumed);
            dropped += step.data;
            body.ended = step.status == ChunkedDecoder::Status::done;
            body.failed = step.status == ChunkedDecoder::Status::malformed;
        }
    }
    co_return dropped;
}

Task<std::error_code> Connection::read_some(std::span<char> into, std::size_t& received) {
    for (;;) {
        asio::error_code failed;
        received = socket_.read_some(asio::buffer(into.data(), into.size()), failed);
        if (!would_block(failed)) co_return failed;
        failed = co_await Ready(socket_, platform::StreamSocket::wait_read);
        if (failed) co_return failed;
    }
}

Task<bool> Connection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        asio::error_code failed;
        const auto written = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), failed);
        if (would_block(failed)) {
            failed = co_await Ready(socket_, platform::StreamSocket::wait_write);
        }
        if (failed) co_return false;
        bytes.remove_prefix(written);
    }
    co_return true;
}

Task<bool> Connection::flush() {
    if (output_.empty()) co_return true;
    const bool written = co_await write_all(output_.pending());
    output_.clear();
    co_return written;
}

Task<void> Connection::linger() {
    asio::error_code ignored;
    socket_.shutdown(platform::StreamSocket::shutdown_send, ignored);
    asio::steady_timer timer(socket_.get_executor(), linger_time);
    co_await Elapsed(timer);
}

void Connection::report_panic(std::string_view failure) {
    asio::error_code ignored;
    auto address = socket_.remote_endpoint(ignored).path();
    if (address.empty()) address = "@";
    std::string line = "http: panic serving ";
    line += address;
    line += ": ";
    line += failure;
    line += '\n';
    line += platform::call_trace(panic_trace_limit);
    server_.log().write_line(line);
}

}  // namespace vorn::http
