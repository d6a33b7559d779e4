/*
 * Serves one client connection as a chain of coroutines over an I/O engine. An idle connection
 * waits with a small read; when bytes come, serve() loops over exchange(), which reads a head, has
 * the handler or a built-in answerer fill an Answer, drops any body, and frames the answer into
 * output_. Answers to pipelined requests collect there and are flushed when no more input waits,
 * before a read the client may hold back for them, or before closing. The connection ends by
 * deleting itself in end(), after leaving its host's set and closing its socket.
 */
#include "http/connection.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <string>

#include "http/answer.hpp"
#include "http/http_date.hpp"
#include "http/refusal.hpp"
#include "http/request_parser.hpp"
#include "io/engines.hpp"
#include "platform/system.hpp"

namespace vorn::http {

namespace {

// How long a closing connection goes on reading what its client still sends
// after its own sending side has ended.
constexpr std::chrono::milliseconds linger_time{500};
constexpr std::size_t panic_trace_limit = 65'536;

// The log line is "http: panic serving ", the peer address or "@" when it is empty, ": ", the
// failure text and a newline, followed by a call trace.
std::string panic_line(std::string_view address, std::string_view failure) {
    std::string line = "http: panic serving ";
    line.append(address.empty() ? "@" : address);
    line.append(": ");
    line.append(failure);
    line.push_back('\n');
    line.append(platform::call_trace(panic_trace_limit));
    return line;
}

}  // namespace

template <typename Engine>
Connection<Engine>::Connection(ConnectionHost& host, Socket socket) noexcept
    : TrackedConnection(&close_for_shutdown), host_(host), socket_(std::move(socket)) {}

template <typename Engine>
void Connection<Engine>::start(void* connection) noexcept {
    auto& self = *static_cast<Connection*>(connection);
    self.host_.set_of(Engine::index_of(self.socket_.worker())).add(self);
    self.in_set_ = true;
    self.host_.arrived();
    self.wait_for_request();
}

template <typename Engine>
void Connection<Engine>::end() noexcept {
    if (in_set_) host_.set_of(Engine::index_of(socket_.worker())).remove(*this);
    socket_.close();
    // The host is read into a local before delete this, as host_ cannot be read afterwards.
    ConnectionHost& host = host_;
    delete this;
    // Last of all: once no connection is open, the server may go.
    host.ended();
}

template <typename Engine>
void Connection<Engine>::wait_for_request() noexcept {
    // An idle connection holds its socket, this small read and the few bytes
    // it reads into, which the connection's input takes over.
    input_.release();
    output_.release();
    // The read fills first_bytes_, and next_request_ calls NextRequestWait::arrived when it
    // completes; input_.release() above frees storage only when nothing is unread.
    socket_.read(first_bytes_, next_request_);
}

template <typename Engine>
void Connection<Engine>::NextRequestWait::arrived(io::Completion& waiting, io::Transfer result) noexcept {
    Connection& self = static_cast<NextRequestWait&>(waiting).connection;
    // A failed read or the end of input while idle ends the connection without any answer.
    if (result.failed || result.end_of_input()) {
        self.end();
        return;
    }
    try {
        // The bytes are copied into the input before the task starts, so first_bytes_ is free for
        // the next idle wait.
        const auto into = self.input_.space(result.bytes);
        std::copy_n(self.first_bytes_.begin(), result.bytes, into.begin());
        self.input_.commit(result.bytes);
        self.serve().start();
    } catch (const std::bad_alloc&) {
        // Without memory for its input or its task, only this connection ends.
        self.end();
    }
}

template <typename Engine>
io::Detached Connection<Engine>::serve() {
    bool stays_open = false;
    try {
        stays_open = co_await serve_requests();
    } catch (const std::bad_alloc&) {
        // Without memory for its input or its tasks, only this connection ends.
        stays_open = false;
    }
    if (stays_open) wait_for_request();
    else end();
}

// Example: three requests arriving in one read each get an answer appended to output_; after the
// first two the input still holds bytes and the loop continues, and the third flushes all three
// answers in one write.
template <typename Engine>
io::Task<bool> Connection<Engine>::serve_requests() {
    for (;;) {
        const Next outcome = co_await exchange();
        if (outcome == Next::close) co_return false;
        // Requests read ahead wait their turn, but not past the start of a stop.
        if (!input_.empty() && !host_.stopping()) continue;
        const bool flushed = co_await flush();
        // The connection goes idle only if the flush worked, become(ConnectionState::idle)
        // succeeded and no stop has begun; otherwise it closes.
        co_return flushed&& become(ConnectionState::idle) && !host_.stopping();
    }
}

template <typename Engine>
io::Task<std::optional<Request>> Connection<Engine>::read_head() {
    HeadParser parser;
    parser.reset(after_post_);
    // Bytes already in the input are parsed first, so a pipelined request needs no read.
    auto status = parser.parse(input_.unread());
    while (status == HeadParser::Status::incomplete) {
        if (!output_.empty()) {
            // The answers before this request are complete: the connection is idle.
            const bool flushed = co_await flush();
            if (!flushed || !become(ConnectionState::idle) || host_.stopping()) co_return std::nullopt;
        }
        // The read is capped at what remains of max_head_bytes, so while a head is incomplete the
        // unread input never passes the head limit.
        const io::Transfer received = co_await read_some(max_head_bytes - input_.unread().size());
        if (received.failed || received.end_of_input()) {
            // A failure or the end of input with no request bytes is a plain close, with nothing
            // written.
            if (!parser.has_request_bytes(input_.unread())) co_return std::nullopt;
            if (!become(ConnectionState::active)) co_return std::nullopt;
            // A request cut off by the end of the input is refused; a failed read gets nothing.
            if (received.end_of_input()) co_await write_all(refusal_text(Refusal::bad_request));
            co_return std::nullopt;
        }
        status = parser.parse(input_.unread());
    }
    if (!become(ConnectionState::active)) co_return std::nullopt;
    if (status == HeadParser::Status::refused) {
        // Earlier answers go out before the refusal, which is followed by a lingering close so the
        // client can read it.
        const bool flushed = co_await flush();
        if (!flushed) co_return std::nullopt;
        const bool sent = co_await write_all(refusal_text(parser.refusal()));
        if (sent) co_await close_lingering();
        co_return std::nullopt;
    }
    // Taking the head moves no byte: the request's views stay valid.
    input_.consume(parser.head_length());
    co_return parser.request();
}

template <typename Engine>
io::Task<typename Connection<Engine>::Next> Connection<Engine>::exchange() {
    const auto head = co_await read_head();
    if (!head) co_return Next::close;
    const Request& request = *head;
    const auto traits = RequestTraits::of(request);
    after_post_ = request.method == "POST";
    BodyProgress body = BodyProgress::of(request);
    ChunkedDecoder decoder;

    Answer answer;
    const Answerer answerer = answerer_of(request);
    if (answerer == Answerer::expectation_failed) {
        answer.set_status(417);
        answer.set_field("Connection", "close");
    } else if (answerer == Answerer::options) {
        answer.set_field("Content-Length", "0");
        // An OPTIONS body is dropped only up to its budget; past it the answer asks to close.
        co_await drop_body(body, decoder, options_body_budget(body));
        if (options_body_too_long(body)) answer.set_field("Connection", "close");
    } else if (!handle(request, answer)) {
        // A handler that threw gets no answer: earlier answers are flushed and the connection
        // closes.
        co_await flush();
        co_return Next::close;
    }
    // Views into the request end here: reading the body may move the input.

    const auto answer_traits = AnswerTraits::of(answer);
    const bool stopped_before_body = host_.stopping();
    const auto unread_budget = body_to_drop_before_answer(traits, answer_traits, body, stopped_before_body);
    if (unread_budget > 0) co_await drop_body(body, decoder, unread_budget);
    // Stopping is sampled before and after the body is dropped, and with whether more input waits,
    // after_answer picks the framing and whether to close and linger.
    const AnswerMoment moment{stopped_before_body, host_.stopping(), !input_.empty()};
    const AfterAnswer after = after_answer(traits, answer_traits, body, moment);

    // For HEAD no body bytes are written, though a Content-Length the server adds still gives the
    // body's size.
    const bool written = co_await write_answer(answer, after.framing, traits.head_method);
    if (!written) co_return Next::close;
    // A kept connection leaves its answer in output_ for serve_requests to flush later.
    if (!after.closes) co_return Next::keep;
    const bool flushed = co_await flush();
    if (flushed && after.lingers) co_await close_lingering();
    co_return Next::close;
}

// bad_alloc goes on up so serve() ends just this connection; any other exception is logged as a
// panic and the request gets no answer.
template <typename Engine>
bool Connection<Engine>::handle(const Request& request, Answer& answer) {
    try {
        host_.handler().serve(request, answer);
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& failure) {
        report_panic(failure.what());
    } catch (...) {
        report_panic("unknown failure");
    }
    return false;
}

// Example with a 4096-byte block holding 3000 pending bytes: a 200-byte head fits but a 1500-byte
// body does not, so the pending bytes are flushed and head and body are written at the block's
// start. A 5000-byte body never fits: the head is committed, flushed alone, and the body written
// straight from the answer.
template <typename Engine>
io::Task<bool> Connection<Engine>::write_answer(const Answer& answer, const Framing& framing, bool head_method) {
    const auto body = head_method ? std::string_view{} : answer.body();
    auto space = output_.space();
    std::size_t head_size = write_answer_head(space, answer, current_http_date(), framing);
    if (head_size == 0 || space.size() - head_size < body.size()) {
        // Not behind the answers before it: they go first.
        const bool flushed = co_await flush();
        if (!flushed) co_return false;
        space = output_.space();
        head_size = write_answer_head(space, answer, current_http_date(), framing);
    }
    output_.commit(head_size);
    if (space.size() - head_size >= body.size()) {
        std::copy(body.begin(), body.end(), space.begin() + static_cast<std::ptrdiff_t>(head_size));
        output_.commit(body.size());
        co_return true;
    }
    const bool flushed = co_await flush();
    if (!flushed) co_return false;
    const bool written = co_await write_all(body);
    co_return written;
}

template <typename Engine>
io::Task<void> Connection<Engine>::drop_body(BodyProgress& body, ChunkedDecoder& decoder, std::uint64_t budget) {
    // The budget counts from what was already dropped, so calls can resume: with 10000 bytes left
    // and a budget of 4096, the loop stops after 4096 with the body not ended.
    const std::uint64_t limit = body.dropped + budget;
    while (!body.ended && !body.failed && body.dropped < limit) {
        const auto unread = input_.unread();
        if (unread.empty()) {
            // The client may wait for the answers before this one.
            const bool flushed = co_await flush();
            if (!flushed) {
                body.failed = true;
                break;
            }
            const io::Transfer received = co_await read_some(InputBuffer::block_size);
            body.failed = received.failed || received.end_of_input();
            continue;
        }
        if (body.framing == BodyFraming::length) {
            const auto take = std::min<std::uint64_t>({body.left, limit - body.dropped, unread.size()});
            input_.consume(static_cast<std::size_t>(take));
            body.dropped += take;
            body.left -= take;
            body.ended = body.left == 0;
        } else {
            const auto step = decoder.consume(unread, limit - body.dropped);
            input_.consume(step.consumed);
            body.dropped += step.data;
            body.ended = step.status == ChunkedDecoder::Status::done;
            body.failed = step.status == ChunkedDecoder::Status::malformed;
        }
    }
}

template <typename Engine>
io::Task<io::Transfer> Connection<Engine>::read_some(std::size_t limit) {
    // space() may move unread bytes, so views into the input end here; only a successful read is
    // committed.
    const auto into = input_.space(limit);
    const io::Transfer received = co_await io::Read<Socket>(socket_, into);
    if (!received.failed) input_.commit(received.bytes);
    co_return received;
}

template <typename Engine>
io::Task<bool> Connection<Engine>::write_all(std::string_view bytes) {
    const io::Transfer written = co_await io::Write<Socket>(socket_, bytes);
    co_return !written.failed;
}

template <typename Engine>
io::Task<bool> Connection<Engine>::flush() {
    if (output_.empty()) co_return true;
    const bool written = co_await write_all(output_.pending());
    // The pending bytes are dropped even when the write failed; the result tells the caller.
    output_.clear();
    co_return written;
}

template <typename Engine>
io::Task<void> Connection<Engine>::close_lingering() {
    // The client may still be sending what it must send before it reads: the
    // answer has gone, and what arrives is dropped until the client ends its
    // input or the linger time is over, so that no write of the client fails.
    socket_.shutdown_send();
    const auto until = std::chrono::steady_clock::now() + linger_time;
    for (;;) {
        // Rounded up to whole milliseconds, so 0.3 ms left still waits 1 ms; at 0 or less the
        // linger is over.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        input_.consume(input_.unread().size());
        const auto into = input_.space(InputBuffer::block_size);
        const io::Transfer received = co_await io::ReadFor<Socket>(socket_, into, left);
        if (received.failed || received.end_of_input()) break;
    }
    input_.consume(input_.unread().size());
}

template <typename Engine>
void Connection<Engine>::report_panic(std::string_view failure) {
    host_.log().write_line(panic_line(socket_.peer_address(), failure));
}

// The members are defined here, so each engine needs its explicit instantiation in this file;
// UringEngine gets one only when VORN_HAS_URING is set.
template class Connection<io::AsioEngine>;
#if VORN_HAS_URING
template class Connection<io::UringEngine>;
#endif

}  // namespace vorn::http
