#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/buffers.hpp"
#include "http/chunked_decoder.hpp"
#include "http/request.hpp"
#include "platform/listener.hpp"

namespace vorn::http {

class Server;

// One accepted connection, served on a task of its own from its acceptance
// to its close: it reads each request, answers it and decides whether the
// connection stays open.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class State : std::uint8_t { fresh, active, idle, closed };

    Connection(Server& server, platform::StreamSocket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the connection's task.
    static void start(std::shared_ptr<Connection> connection);

    // For the shutdown: closes the connection when it is idle, or new for
    // more than five whole seconds; false when it is busy. The connection is
    // kept in `held` so that it cannot end while the server's lock is held.
    bool close_if_unused(std::time_t now, std::vector<std::shared_ptr<Connection>>& held);
    State state() const noexcept;

    // The server's list of open connections runs through these, under its lock.
    Connection* previous = nullptr;
    Connection* next = nullptr;

private:
    enum class Next : std::uint8_t { keep, close };

    // A request body that has not been read yet.
    struct Body {
        BodyFraming framing;
        std::uint64_t left;  // of a Content-Length body
        ChunkedDecoder decoder;
        bool ended;
        bool failed;
    };

    void wait_for_request(std::shared_ptr<Connection> self);
    bool readable_now() noexcept;
    void serve_requests(std::shared_ptr<Connection> self);
    // Serves requests until the connection closes (false) or goes idle (true).
    asio::awaitable<bool> serve();
    // Reads and answers one request.
    asio::awaitable<Next> exchange();
    // The next request's head, or nothing when the connection is to close
    // (after the server's own refusal, if one is due).
    asio::awaitable<std::optional<Request>> read_head();
    asio::awaitable<std::uint64_t> drop_body(Body& body, std::uint64_t budget);
    asio::awaitable<std::error_code> read_some(std::span<char> into, std::size_t& received);
    asio::awaitable<bool> write_all(std::string_view bytes);
    asio::awaitable<bool> flush();
    asio::awaitable<void> linger();
    bool become(State state) noexcept;
    void close() noexcept;
    void report_panic(std::string_view failure);

    Server& server_;
    platform::StreamSocket socket_;
    std::atomic<std::uint64_t> state_;  // the state and the whole second it was entered
    // The event loop reports readiness once, when it arises: readiness that
    // arose while the task waited for something else (or before it began) is
    // not reported again, so the next read must be tried before waiting.
    bool readiness_may_be_missed_ = true;
    bool after_post_ = false;  // the last request was a POST
    InputBuffer input_;
    OutputBuffer output_;
};

}  // namespace vorn::http
