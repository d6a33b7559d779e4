#pragma once

// Helpers for tests that run the real binary and talk to it on its socket.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "client.hpp"

namespace vorn::testing {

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

// Whether a file-system entry stands at the path.
bool path_exists(const char* path);
// Waits at most `timeout` until no entry stands at the path; false if one still does.
bool wait_until_gone(const char* path, std::chrono::milliseconds timeout = 2s);

}  // namespace vorn::testing
