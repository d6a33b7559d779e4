#pragma once

// The listener that tests serve on in their own process. On Linux it is the
// Unix listener, on a path of the test process's own. Wine has no Unix-domain
// sockets, so on Windows a listener on loopback TCP (127.0.0.1, a port that
// the system picks) stands in for it: the engine attaches it and accepts on
// it all the same, and its failures read "<operation> tcp 127.0.0.1:<port>".

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "client.hpp"
#include "io/asio_engine.hpp"
#include "io/listener.hpp"
#include "platform/error.hpp"

namespace vorn::testing {

#if defined(_WIN32)
// A listening loopback TCP socket attached to an engine; its close removes nothing.
class LoopbackListener final : public io::ListeningSocket {
public:
    LoopbackListener(std::unique_ptr<io::ListenerAttachment> attachment, std::string address)
        : ListeningSocket(std::move(attachment), "tcp", std::move(address)) {}

    platform::MaybeError close() {
        return close_once([] {});
    }
};
#endif

class TestListener {
public:
    using Engine = io::AsioEngine;
    using Accepted = io::Accepted<Engine::Socket>;

    // The kind of socket, as failure texts name it.
#if defined(_WIN32)
    static constexpr std::string_view network = "tcp";
#else
    static constexpr std::string_view network = "unix";
#endif

    // Opens it on `engine`; a failure fails the test and leaves it unopened.
    explicit TestListener(Engine& engine);
    // Removes whatever it left behind.
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    bool opened() const noexcept { return socket_ != nullptr; }

    auto accept(Engine& engine, Engine::Worker& target) { return engine.accept(*socket_, target); }
    platform::MaybeError close();

    // Starts one accept onto the engine's first worker, which runs it.
    std::future<Accepted> start_accept(Engine& engine);

    // As its failure texts give it.
    const std::string& address() const noexcept { return socket_->address(); }
    // Where clients connect.
    Endpoint endpoint() const;
    // No client reaches it any more, and nothing of it is left behind.
    bool gone() const;

private:
#if defined(_WIN32)
    std::unique_ptr<LoopbackListener> socket_;
    std::uint16_t port_ = 0;
#else
    std::unique_ptr<io::Listener> socket_;
    std::string path_;
#endif
};

}  // namespace vorn::testing
