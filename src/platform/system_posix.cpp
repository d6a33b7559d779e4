#include "platform/system.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::platform {

void open_closed_standard_streams() noexcept {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // A new descriptor takes the lowest free number: `fd`, as those below it are open by now.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
    }
}

std::string os_reason(int code) {
    char buffer[256];
    // The GNU strerror_r returns the message, which may or may not be `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

void write_stream(Stream stream, std::string_view bytes) noexcept {
    const int fd = stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void exit_now(int status) noexcept { std::_Exit(status); }

std::tm utc_time(std::time_t when) noexcept {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    return parts;
}

std::tm local_time(std::time_t when) noexcept {
    std::tm parts{};
    ::localtime_r(&when, &parts);
    return parts;
}

unsigned usable_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::string call_trace(std::size_t limit) {
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, depth);
    std::string trace;
    for (int i = 0; i < depth; ++i) {
        trace += names != nullptr ? names[i] : "?";
        trace += '\n';
    }
    std::free(names);
    if (trace.size() > limit) trace.resize(limit);
    return trace;
}

void remove_path(const std::string& path) noexcept {
    if (::unlink(path.c_str()) == 0) return;
    if (::rmdir(path.c_str()) == 0) return;
    // POSIX has no read-only mark that stops a deletion: the directory's
    // permissions decide, so the first unlink already did what can be done.
}

void raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void survive_broken_pipes() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vorn::platform
