#pragma once

// Test clients that talk to a server on its socket, the same on Linux and
// under Wine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::testing {

using namespace std::chrono_literals;

// The binary's fixed socket path, where clients connect unless told otherwise.
inline constexpr const char* socket_path = "/tmp/quorlet.sock";

// A socket as the system names it.
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// Where a client connects: the Unix-domain socket at `path`, or loopback TCP
// (127.0.0.1) at `port` when that is set.
struct Endpoint {
    std::string path = socket_path;
    std::uint16_t port = 0;
};

// Makes the system's sockets ready for the process, where they need that.
void start_sockets();
// A socket connected to `endpoint`, or nothing.
std::optional<SocketHandle> connect_to(const Endpoint& endpoint);
// Whether a connection to `endpoint` can be made now; it is closed at once.
bool reachable(const Endpoint& endpoint);
void close_socket(SocketHandle socket);
// The system's text for the last failure of a socket call on this thread.
std::string last_socket_error();

// A client connection.
class Client {
public:
    explicit Client(const Endpoint& endpoint = {});  // connects; a failure fails the test
    // Connects, or gives nothing when no socket answers (no test failure).
    static std::optional<Client> attempt(const Endpoint& endpoint = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept;

    bool connected() const { return socket_.has_value(); }
    void send(std::string_view bytes);
    // Sends, or gives false once the server has closed the connection (no
    // test failure): for clients that race the server's close.
    bool try_send(std::string_view bytes);
    void shut_down_sending();

    // Reads whatever arrives until `quiet` passes without a byte, or the
    // server closes; `closed()` tells which.
    std::string read(std::chrono::milliseconds quiet = 300ms);
    // Reads until the server closes, at most `timeout`.
    std::string read_until_closed(std::chrono::milliseconds timeout = 5s);
    // Reads one answer: its head and a body of its Content-Length.
    std::string read_answer(std::chrono::milliseconds timeout = 5s);
    // Waits at most `timeout` for bytes and gives what one receive brings.
    std::string receive_once(std::chrono::milliseconds timeout = 5s);
    // Waits at most `timeout` until the server has closed the connection
    // entirely, not only ended its sending side; false when it has not.
    // Only telling while this client's own sending side is still open: on
    // Windows it sends a byte now and then, which a closed connection refuses.
    bool wait_hang_up(std::chrono::milliseconds timeout = 5s);

    bool closed() const { return closed_; }
    // Whether the connection ended in a reset: the server closed it with
    // input of this client unread, which many clients report as a failure.
    // Known once a read has met it or, on Linux, `wait_hang_up` has seen the
    // close (on Windows the probing byte itself meets a reset).
    bool reset() const { return reset_; }

private:
    explicit Client(SocketHandle socket) : socket_(socket) {}
    bool read_some(std::string& into, std::chrono::milliseconds timeout);

    std::optional<SocketHandle> socket_;
    bool closed_ = false;
    bool reset_ = false;
    std::string pending_;
};

// Replaces the value of every "Date" field with "<date>", once it has checked
// the HTTP date form; a malformed date is left as it is, so the comparison fails.
std::string mask_dates(std::string answer);

}  // namespace vorn::testing
