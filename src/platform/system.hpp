#pragma once

// Small process and operating-system services whose implementation differs
// between platforms: one source file per platform implements this header.

#include <ctime>
#include <string>
#include <string_view>

namespace vorn::platform {

// Opens the null device on each of the standard input, output and error that
// is closed, so that no descriptor opened later takes its number and gets the
// reports and log lines meant for standard output or standard error. Called
// before anything else is opened.
void open_closed_standard_streams() noexcept;

// The operating system's own message for an error code.
std::string os_reason(int code);

enum class Stream { output, error };

// Hands `bytes` to standard output or standard error in one write (the
// write is repeated only for what a partial write left). A failure is ignored.
void write_stream(Stream stream, std::string_view bytes) noexcept;

// Ends the process at once with `status`; nothing else of it runs.
[[noreturn]] void exit_now(int status) noexcept;

std::tm utc_time(std::time_t when) noexcept;
std::tm local_time(std::time_t when) noexcept;

// How many processors this process may run on (its CPU affinity), at least 1.
unsigned usable_processors() noexcept;

// A readable trace of the calling thread's calls, at most `limit` bytes.
std::string call_trace(std::size_t limit);

// Removes whatever stands at `path`: a file, else an empty directory, else a
// read-only file made writable first. Failures are ignored.
void remove_path(const std::string& path) noexcept;

// Raises the soft limit on open descriptors to the hard limit, where the
// platform has one; a refusal is ignored.
void raise_descriptor_limit() noexcept;

// Makes a write to a pipe or socket whose reader is gone fail like any other
// write, where the platform would otherwise end the process for it.
void survive_broken_pipes() noexcept;

}  // namespace vorn::platform
