/*
 * Opens a listener that a test serves on inside its own process, and accepts from it through the
 * engine. On Windows a loopback TCP socket is bound to a port the system picks, attached to the
 * engine and wrapped in a LoopbackListener. Elsewhere an io::Listener opens on a path unique to
 * the process, and the destructor unlinks that path. start_accept hands one accept to the engine's
 * first worker and reports its result through a future.
 */
#include "test_listener.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/system.hpp"

namespace vorn::testing {

#if defined(_WIN32)

TestListener::TestListener(Engine& engine) {
    start_sockets();
    const SOCKET listening =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (listening == INVALID_SOCKET) {
        ADD_FAILURE() << "loopback listener: " << last_socket_error();
        return;
    }
    // A zeroed port asks the system for a free one; getsockname then reads the chosen port back
    // into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listening, SOMAXCONN) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "loopback listener: " << last_socket_error();
        ::closesocket(listening);
        return;
    }
    int failed = 0;
    auto attachment = engine.attach_listener(listening, failed);
    // On a failed attach the socket is closed here and socket_ stays null, so opened() is false.
    if (attachment == nullptr) {
        ADD_FAILURE() << "attach: " << platform::os_reason(failed);
        ::closesocket(listening);
        return;
    }
    port_ = ntohs(address.sin_port);
    socket_ = std::make_unique<LoopbackListener>(std::move(attachment), "127.0.0.1:" + std::to_string(port_));
}

TestListener::~TestListener() = default;

Endpoint TestListener::endpoint() const { return Endpoint{"", port_}; }

// A TCP listener leaves no file behind, so here gone means only that connecting fails.
bool TestListener::gone() const { return !reachable(endpoint()); }

#else

namespace {

bool exists(const std::string& path) {
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0;
}

}  // namespace

TestListener::TestListener(Engine& engine) {
    // Counts the listeners made in this process so that each gets its own path: pid 4100 opening
    // its third gets /tmp/vorn-test-4100-2.sock.
    static std::atomic<int> opened_before{0};
    // Any entry left at the path is unlinked first, since binding a Unix socket to an existing
    // path fails.
    path_ = "/tmp/vorn-test-" + std::to_string(::getpid()) + "-" + std::to_string(opened_before++) + ".sock";
    ::unlink(path_.c_str());
    auto opened = io::Listener::open(engine, path_);
    if (!opened.ok()) {
        ADD_FAILURE() << opened.error().text();
        return;
    }
    socket_ = std::move(opened.value());
}

TestListener::~TestListener() { ::unlink(path_.c_str()); }

Endpoint TestListener::endpoint() const { return Endpoint{path_}; }

bool TestListener::gone() const { return !reachable(endpoint()) && !exists(path_); }

#endif

platform::MaybeError TestListener::close() { return socket_->close(); }

namespace {

struct Accepting {
    TestListener& listener;
    TestListener::Engine& engine;
    std::promise<TestListener::Accepted> done;
};

// Runs as a detached coroutine that owns accepting, so the listener and engine it refers to must
// outlive the accept; the promise is set only once the accept completes.
io::Detached accept_once(std::unique_ptr<Accepting> accepting) {
    auto accepted = co_await accepting->listener.accept(accepting->engine, accepting->engine.worker(0));
    accepting->done.set_value(std::move(accepted));
}

}  // namespace

std::future<TestListener::Accepted> TestListener::start_accept(Engine& engine) {
    auto accepting = std::make_unique<Accepting>(Accepting{*this, engine, {}});
    auto accepted = accepting->done.get_future();
    // Ownership of accepting passes through the void* argument: release() hands it over, and the
    // callback takes it back into a unique_ptr that the coroutine then keeps.
    engine.post(
        engine.worker(0),
        [](void* argument) { accept_once(std::unique_ptr<Accepting>(static_cast<Accepting*>(argument))).start(); },
        accepting.release());
    return accepted;
}

}  // namespace vorn::testing
