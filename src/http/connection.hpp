#pragma once

#include <array>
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
#include "http/task.hpp"
#include "platform/listener.hpp"

namespace vorn::http {

class Server;

// One accepted connection, served on its context's thread from its
// acceptance to its close: a task reads each request, answers it and decides
// whether the connection stays open; between requests only a wait for the
// next one is held.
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
    Detached serve_requests(std::shared_ptr<Connection> self);
    // Serves requests until the connection closes (false) or goes idle (true).
    Task<bool> serve();
    // Reads and answers one request.
    Task<Next> exchange();
    // The next request's head, or nothing when the connection is to close
    // (after the server's own refusal, if one is due).
    Task<std::optional<Request>> read_head();
    Task<std::uint64_t> drop_body(Body& body, std::uint64_t budget);
    Task<std::error_code> read_some(std::span<char> into, std::size_t& received);
    Task<bool> write_all(std::string_view bytes);
    Task<bool> flush();
    Task<void> linger();
    bool become(State state) noexcept;
    void close() noexcept;
    void report_panic(std::string_view failure);

    Server& server_;
    platform::StreamSocket socket_;
    std::atomic<std::uint64_t> state_;  // the state and the whole second it was entered
    bool after_post_ = false;  // the last request was a POST
    std::array<char, 128> first_bytes_;  // what the wait for a request reads
    InputBuffer input_;
    OutputBuffer output_;
};

}  // namespace vorn::http
