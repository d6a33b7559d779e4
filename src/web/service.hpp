#pragma once

#include <mutex>

#include "http/handler.hpp"
#include "http/server.hpp"
#include "io/listener.hpp"
#include "web/line_log.hpp"

namespace vorn::web {

// The framework's instance: an empty route table, so every request that
// reaches it gets the not-found answer.
class Service final : public http::Handler {
public:
    // A start-up banner and a listening-address line are written when
    // serving starts unless switched off.
    void show_banner(bool shown) noexcept { banner_shown_ = shown; }
    void show_address(bool shown) noexcept { address_shown_ = shown; }
    void set_listener(io::Listener& listener) noexcept { listener_ = &listener; }

    // Held while serving is configured, and by a shutdown for its whole length.
    std::mutex& start_lock() noexcept { return start_lock_; }

    // Makes this instance the server's handler and its log the server's
    // diagnostic log, then serves the listener; returns when serving ends.
    template <typename Server>
    http::ServeOutcome start(Server& server) {
        configure(server);
        return server.serve(*listener_);
    }

    void serve(const http::Request& request, http::Answer& answer) override;

private:
    void configure(http::ServerBase& server);

    std::mutex start_lock_;
    LineLog log_;
    io::Listener* listener_ = nullptr;
    bool banner_shown_ = true;
    bool address_shown_ = true;
};

}  // namespace vorn::web
