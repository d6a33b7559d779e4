#include "vorn_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "unix_socket.hpp"

namespace vorn::testing {

namespace {

std::string drain(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

// Every test process that starts the binary holds this lock from its start to
// its end, so that test runs of several builds on one machine never meet on
// the fixed socket path.
class SocketPathLock : public ::testing::Environment {
public:
    void SetUp() override {
        fd_ = ::open("/tmp/quorlet.sock.test-lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

[[maybe_unused]] ::testing::Environment* const socket_path_lock =
    ::testing::AddGlobalTestEnvironment(new SocketPathLock);

}  // namespace

VornProcess::VornProcess(const Start& start) {
    int output_pipe[2];
    int error_pipe[2];
    if (::pipe2(output_pipe, O_CLOEXEC) != 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    if (start.output_unread) {
        ::close(output_pipe[0]);
        output_pipe[0] = -1;
    }
    // Made before the fork: the child of a process with threads may only exec.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry = *variable;
        const bool replaced = entry.starts_with("LD_PRELOAD=") || entry.starts_with("ASAN_OPTIONS=");
        if (start.preload.empty() || !replaced) variables.emplace_back(entry);
    }
    if (!start.preload.empty()) {
        variables.push_back("LD_PRELOAD=" + start.preload);
        // AddressSanitizer would refuse a library loaded ahead of its own.
        const char* options = std::getenv("ASAN_OPTIONS");
        variables.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") + ":verify_asan_link_order=0");
    }
    std::vector<char*> environment;
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        if (start.standard_streams_closed) {
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::close(fd);
        } else {
            ::dup2(output_pipe[1], STDOUT_FILENO);
            ::dup2(error_pipe[1], STDERR_FILENO);
        }
        if (start.address_space_limit != 0) {
            const rlimit cap{start.address_space_limit, start.address_space_limit};
            ::setrlimit(RLIMIT_AS, &cap);
        }
        // The test runner may block or ignore signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        char* const arguments[] = {const_cast<char*>(VORN_BINARY), nullptr};
        ::execve(VORN_BINARY, arguments, environment.data());
        ::_exit(127);
    }
    ::close(output_pipe[1]);
    ::close(error_pipe[1]);
    output_fd_ = output_pipe[0];
    error_fd_ = error_pipe[0];
    if (!start.wait_for_socket) return;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
        const int fd = connect_unix(socket_path);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            collect();
            ADD_FAILURE() << "vorn ended before its socket answered: " << output_ << error_;
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "vorn's socket did not answer";
}

VornProcess::~VornProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::unlink(socket_path);
    }
    if (output_fd_ >= 0) ::close(output_fd_);
    if (error_fd_ >= 0) ::close(error_fd_);
}

void VornProcess::signal(int signal_value) const { ::kill(pid_, signal_value); }

std::optional<int> VornProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ::unlink(socket_path);
            status_ = -1;
            collect();
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
    collect();
    return status_;
}

void VornProcess::collect() {
    if (output_fd_ >= 0) output_ = drain(output_fd_);
    if (error_fd_ >= 0) error_ = drain(error_fd_);
}

Client::Client() : fd_(connect_unix(socket_path)) {
    if (fd_ < 0) ADD_FAILURE() << "connect " << socket_path << ": " << std::strerror(errno);
}

Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), closed_(other.closed_), reset_(other.reset_),
      pending_(std::move(other.pending_)) {}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
    if (!try_send(bytes)) ADD_FAILURE() << "send: " << std::strerror(errno);
}

bool Client::try_send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Client::shut_down_sending() { ::shutdown(fd_, SHUT_WR); }

bool Client::read_some(std::string& into, std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        reset_ = n < 0 && errno == ECONNRESET;
        closed_ = true;
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string Client::read(std::chrono::milliseconds quiet) {
    std::string all = std::exchange(pending_, {});
    while (!closed_ && read_some(all, quiet)) {
    }
    return all;
}

std::string Client::read_until_closed(std::chrono::milliseconds timeout) {
    std::string all = std::exchange(pending_, {});
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        read_some(all, left);
    }
    return all;
}

std::string Client::read_answer(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    std::string& all = pending_;
    for (;;) {
        const auto head_end = all.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            constexpr std::string_view field = "\r\nContent-Length: ";
            if (const auto at = all.substr(0, head_end + 2).find(field); at != std::string::npos)
                length = std::stoul(all.substr(at + field.size()));
            if (all.size() >= head_end + 4 + length) {
                std::string answer = all.substr(0, head_end + 4 + length);
                all.erase(0, answer.size());
                return answer;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (closed_ || left <= 0ms || !read_some(all, left)) return std::exchange(all, {});
    }
}

std::string Client::receive_once(std::chrono::milliseconds timeout) {
    std::string received;
    read_some(received, timeout);
    return received;
}

bool Client::wait_hang_up(std::chrono::milliseconds timeout) {
    // With no event asked for, poll reports only the hang-up (or an error
    // that a close with unread input leaves), not bytes or an end of input.
    pollfd hang_up{fd_, 0, 0};
    if (::poll(&hang_up, 1, static_cast<int>(timeout.count())) <= 0) return false;
    if ((hang_up.revents & POLLERR) != 0) reset_ = true;
    return (hang_up.revents & (POLLHUP | POLLERR)) != 0;
}

std::optional<Client> Client::attempt() {
    const int fd = connect_unix(socket_path);
    if (fd < 0) return std::nullopt;
    return Client(fd);
}

namespace {

// "Tue, 15 Dec 2026 18:16:12 GMT"
bool http_date_form(std::string_view date) {
    constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun";
    constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    constexpr std::string_view shape = "www, dd mmm yyyy dd:dd:dd GMT";
    if (date.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char want = shape[i];
        if (want == 'd' || want == 'y') {
            if (date[i] < '0' || date[i] > '9') return false;
        } else if (want != 'w' && want != 'm' && date[i] != want) {
            return false;
        }
    }
    return days.find(date.substr(0, 3)) % 4 == 0 && months.find(date.substr(8, 3)) % 4 == 0;
}

}  // namespace

std::string mask_dates(std::string answer) {
    constexpr std::string_view field = "Date: ";
    constexpr std::size_t date_length = 29;
    for (std::size_t at = answer.find(field); at != std::string::npos; at = answer.find(field, at + 1)) {
        const auto value = std::string_view(answer).substr(at + field.size());
        if (value.size() >= date_length + 2 && http_date_form(value.substr(0, date_length)) &&
            value.substr(date_length, 2) == "\r\n")
            answer.replace(at + field.size(), date_length, "<date>");
    }
    return answer;
}

bool path_exists(const char* path) {
    struct stat entry {};
    return ::lstat(path, &entry) == 0;
}

bool wait_until_gone(const char* path, std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (path_exists(path)) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace vorn::testing
