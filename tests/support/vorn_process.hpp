#pragma once

// Helpers for tests that run the real binary and talk to it on its socket.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::testing {

inline constexpr const char* socket_path = "/tmp/quorlet.sock";

using namespace std::chrono_literals;

// How a test starts the binary.
struct Start {
    bool wait_for_socket = true;           // until its socket answers
    bool output_unread = false;            // standard output is a pipe whose reader is gone
    std::string preload = {};              // a library loaded ahead of all others, if any
    bool standard_streams_closed = false;  // descriptors 0, 1 and 2 closed; then nothing is captured
    std::size_t address_space_limit = 0;   // bytes of address space it may map (RLIMIT_AS); 0 for no limit
};

// The vorn binary, started with standard output and standard error captured.
class VornProcess {
public:
    explicit VornProcess(const Start& start = {});
    ~VornProcess();  // kills it if it still runs
    VornProcess(const VornProcess&) = delete;
    VornProcess& operator=(const VornProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signal_value) const;

    // The exit status once it has ended, or nothing if it is still running
    // after `timeout` (it is then killed). A death by a signal is 128 + signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

    // Everything it wrote, read once it has ended.
    const std::string& output() const { return output_; }
    const std::string& error() const { return error_; }

private:
    void collect();

    pid_t pid_ = -1;
    int output_fd_ = -1;
    int error_fd_ = -1;
    std::string output_;
    std::string error_;
    std::optional<int> status_;
};

// A client connection to the socket.
class Client {
public:
    Client();  // connects; a failure fails the test
    // Connects, or gives nothing when no socket answers (no test failure).
    static std::optional<Client> attempt();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept;

    bool connected() const { return fd_ >= 0; }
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
    // Only telling while this client's own sending side is still open.
    bool wait_hang_up(std::chrono::milliseconds timeout = 5s);

    bool closed() const { return closed_; }
    // Whether the connection ended in a reset: the server closed it with
    // input of this client unread, which many clients report as a failure.
    // Known once a read has met it or `wait_hang_up` has seen the close.
    bool reset() const { return reset_; }

private:
    explicit Client(int fd) : fd_(fd) {}
    bool read_some(std::string& into, std::chrono::milliseconds timeout);

    int fd_ = -1;
    bool closed_ = false;
    bool reset_ = false;
    std::string pending_;
};

// Replaces the value of every "Date" field with "<date>", once it has checked
// the HTTP date form; a malformed date is left as it is, so the comparison fails.
std::string mask_dates(std::string answer);

// Whether a file-system entry stands at the path.
bool path_exists(const char* path);
// Waits at most `timeout` until no entry stands at the path; false if one still does.
bool wait_until_gone(const char* path, std::chrono::milliseconds timeout = 2s);

}  // namespace vorn::testing
