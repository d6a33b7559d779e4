#pragma once

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/listener.hpp"

namespace vorn::platform {

// A listening Unix-domain stream socket bound to a file-system path. Its
// first close removes the socket file that its bind created.
class UnixListener final : public Listener {
public:
    // Creates the socket, binds it to `path` taken literally, listens and
    // attaches it to `loop`. A failure after the bind leaves the socket file.
    static Result<std::unique_ptr<UnixListener>> open(asio::io_context& loop, std::string_view path);

    asio::awaitable<Accepted> accept(asio::io_context& target) override;
    MaybeError close() override;

    // The bound address read back from the system.
    const std::string& address() const noexcept override { return path_; }

    UnixListener(asio::local::stream_protocol::acceptor acceptor, std::string path);

private:
    Error failure(std::string_view operation, std::string_view cause) const;
    // "listen unix <path>: <step>: <reason>", or without the step when it is empty.
    static Error open_failure(std::string_view path, std::string_view step, int code);

    // Platform parts: the cause in an accept failure's text, whether the
    // platform marks the failure as temporary, whether the failure is of one
    // connection that the accept drops before waiting for the next, and the
    // socket file's removal.
    static std::string accept_cause(const asio::error_code& failed);
    static bool temporary(const asio::error_code& failed);
    static bool drops_connection(const asio::error_code& failed);
    void unlink_socket_file() noexcept;

    std::mutex mutex_;  // guards the acceptor between accepts and closes
    asio::local::stream_protocol::acceptor acceptor_;
    const std::string path_;
    bool remove_on_close_ = true;
    bool closed_ = false;
};

}  // namespace vorn::platform
