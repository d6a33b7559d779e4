/*
 * Starts the binary as a child process with a chosen environment, limits and standard streams, and
 * tracks it until it ends. The constructor forks and execs, then may poll the socket until it
 * answers. wait_exit reaps the child with a timeout, and collect reads both pipes to their end, so
 * output() and error() are filled only after reaping. The destructor kills and reaps a child that
 * was never reaped. A global test environment makes whole test processes take turns through a lock
 * file.
 */
#include "vorn_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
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

namespace vorn::testing {

namespace {

// Reads until end of file and retries reads cut short by a signal; any other error also ends it,
// returning what was read so far.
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
        // Blocks while another process holds the lock and retries when a signal interrupts the
        // wait; if the lock file cannot be opened, the run goes on unlocked.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// Registered during static initialisation, so the lock is taken before any test runs; gtest owns
// the object.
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
    // The read end is closed before the fork, so no process holds a reader of the child's standard
    // output.
    if (start.output_unread) {
        ::close(output_pipe[0]);
        output_pipe[0] = -1;
    }
    // Made before the fork: the child of a process with threads may only exec.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry = *variable;
        // With a preload, the inherited LD_PRELOAD and ASAN_OPTIONS are dropped here and rebuilt
        // below; without one, every variable passes through.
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
        // dup2 clears close-on-exec on the copies, so standard output and error survive exec while
        // the original pipe descriptors close.
        if (start.standard_streams_closed) {
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::close(fd);
        } else {
            ::dup2(output_pipe[1], STDOUT_FILENO);
            ::dup2(error_pipe[1], STDERR_FILENO);
        }
        // Set between fork and exec, so the limit binds the binary and not the test process.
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
        // Reaching _exit means execve failed; _exit skips the copied process's exit handlers, and
        // wait_exit then reports 127.
        char* const arguments[] = {const_cast<char*>(VORN_BINARY), nullptr};
        ::execve(VORN_BINARY, arguments, environment.data());
        ::_exit(127);
    }
    ::close(output_pipe[1]);
    ::close(error_pipe[1]);
    output_fd_ = output_pipe[0];
    error_fd_ = error_pipe[0];
    if (!start.wait_for_socket) return;
    // Tries to connect every 5ms for up to five seconds, and checks without blocking whether the
    // child has already ended.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (const auto connected = connect_to({})) {
            close_socket(*connected);
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Recording the status marks the child as reaped, so the destructor will not kill it.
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
    // Only a child not yet reaped is killed. SIGKILL cannot be caught, so the binary cannot remove
    // its socket file, and it is unlinked here.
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
            // A death by SIGKILL, signal 9, is recorded as 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ::unlink(socket_path);
            // Marks the child as reaped, so the destructor kills nothing more.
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

// lstat does not follow symbolic links, so a link whose target is gone still counts as an entry.
bool path_exists(const char* path) {
    struct stat entry {};
    return ::lstat(path, &entry) == 0;
}

bool wait_until_gone(const char* path, std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // Checks every millisecond; a path already gone returns true at once, even with a zero
    // timeout.
    while (path_exists(path)) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace vorn::testing
