#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/buffers.hpp"
#include "http/chunked_decoder.hpp"
#include "http/connection_rules.hpp"
#include "http/connection_set.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "io/completion.hpp"
#include "io/task.hpp"

namespace vorn::http {

// What the connections share with the server that accepted them.
class ConnectionHost {
public:
    explicit ConnectionHost(std::size_t workers) : sets_(workers) {}

    void set_handler(Handler& handler) noexcept { handler_ = &handler; }
    void set_diagnostic_log(DiagnosticLog& log) noexcept { log_ = &log; }
    Handler& handler() const noexcept { return *handler_; }
    DiagnosticLog& log() const noexcept { return *log_; }

    // From the start of a stop on, every answer is the last on its connection.
    void begin_stop() noexcept { stopping_.store(true, std::memory_order_release); }
    bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }

    // The open connections of each worker, used on that worker's thread only.
    ConnectionSet& set_of(std::size_t worker) noexcept { return sets_[worker]; }
    std::size_t workers() const noexcept { return sets_.size(); }

    // Connections from their acceptance to their end, and those of them
    // accepted but not yet in their worker's set.
    void accepted() noexcept {
        open_.fetch_add(1, std::memory_order_acq_rel);
        arriving_.fetch_add(1, std::memory_order_acq_rel);
    }
    void arrived() noexcept { arriving_.fetch_sub(1, std::memory_order_acq_rel); }
    void ended() noexcept { open_.fetch_sub(1, std::memory_order_acq_rel); }
    std::size_t open() const noexcept { return open_.load(std::memory_order_acquire); }
    std::size_t arriving() const noexcept { return arriving_.load(std::memory_order_acquire); }

private:
    Handler* handler_ = nullptr;
    DiagnosticLog* log_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::vector<ConnectionSet> sets_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> arriving_{0};
};

// One accepted connection, served on its worker's thread from its arrival
// there to its close: a task reads each request, answers it and decides
// whether the connection stays open; between requests only a small read
// for the next one is held, and no task.
template <typename Engine>
class Connection final : public TrackedConnection {
public:
    using Socket = typename Engine::Socket;

    // Made on the accepting thread; `start` then runs on the socket's worker.
    Connection(ConnectionHost& host, Socket socket) noexcept;

    // Joins the worker's set and waits for the first request.
    static void start(void* connection) noexcept;

    typename Engine::Worker& worker() const noexcept { return socket_.worker(); }

    // Only for a connection that never started; a started one frees itself.
    ~Connection() = default;

private:
    enum class Next : std::uint8_t { keep, close };

    // Waits for the first bytes of the next request without a task.
    struct NextRequestWait : io::Completion {
        explicit NextRequestWait(Connection& waiting) noexcept : io::Completion(&arrived), connection(waiting) {}
        static void arrived(io::Completion& waiting, io::Transfer result) noexcept;
        Connection& connection;
    };

    static void close_for_shutdown(TrackedConnection& connection) noexcept {
        static_cast<Connection&>(connection).socket_.close();
    }

    void wait_for_request() noexcept;
    io::Detached serve();
    // Serves requests until the connection is to close (false) or goes idle (true).
    io::Task<bool> serve_requests();
    // Reads and answers one request.
    io::Task<Next> exchange();
    // The next request's head, or nothing when the connection is to close
    // (after the server's own refusal, if one is due).
    io::Task<std::optional<Request>> read_head();
    // Gives the handler the request; false when it failed.
    bool handle(const Request& request, Answer& answer);
    // Puts the answer behind the ones before it; false when the client is gone.
    io::Task<bool> write_answer(const Answer& answer, const Framing& framing, bool head_method);
    io::Task<void> drop_body(BodyProgress& body, ChunkedDecoder& decoder, std::uint64_t budget);
    io::Task<io::Transfer> read_some(std::size_t limit);
    io::Task<bool> write_all(std::string_view bytes);
    io::Task<bool> flush();
    io::Task<void> close_lingering();
    void report_panic(std::string_view failure);
    // Leaves the worker's set, closes the socket and frees the connection.
    void end() noexcept;

    ConnectionHost& host_;
    Socket socket_;
    NextRequestWait next_request_{*this};
    bool after_post_ = false;  // the last request was a POST
    bool in_set_ = false;
    std::array<char, 128> first_bytes_;  // what the wait for a request reads
    InputBuffer input_;
    OutputBuffer output_;
};

}  // namespace vorn::http
