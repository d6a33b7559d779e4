#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <optional>
#include <string>

#include "platform/error.hpp"

namespace vorn::platform {

// A connected socket bound to one I/O context (a smaller handle than one
// bound to any executor).
using StreamSocket = asio::basic_stream_socket<asio::local::stream_protocol, asio::io_context::executor_type>;

// What an accept gives: a connected socket, or the failure with whether the
// platform marks it as temporary.
struct Accepted {
    std::optional<StreamSocket> socket;
    std::optional<Error> failure;
    bool temporary = false;
};

// A listening socket as the HTTP server sees it.
class Listener {
public:
    virtual ~Listener() = default;

    // Accepts the next connection onto `target`, the context that will serve it.
    virtual asio::awaitable<Accepted> accept(asio::io_context& target) = 0;

    // The first close releases the socket (and whatever its creation made);
    // every later close reports the already-closed failure. Safe to call from
    // several threads at once.
    virtual MaybeError close() = 0;

    // The address the listener is bound to.
    virtual const std::string& address() const noexcept = 0;
};

}  // namespace vorn::platform
