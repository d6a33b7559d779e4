#pragma once

// The operating system's side of a listening Unix-domain stream socket: its
// creation, its bound address, its close, and what the system's accept
// failures mean. One source file per platform implements this header.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vorn::platform {

// A socket as the system names it.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Makes a stream socket of the Unix family that child processes do not
// inherit, binds it to `path` taken literally and listens with the largest
// backlog. A failure names its step: "listen unix <path>: <step>: <reason>".
// A failure after the bind leaves the socket file that the bind made.
Result<NativeSocket> open_unix_listening_socket(std::string_view path);

// "listen unix <path>: <step>: <reason>", or without the step when it is
// empty, as for a failure after the steps above.
Error listen_failure(std::string_view path, std::string_view step, int code);

// The socket's bound path as the system reports it, or `fallback`.
std::string bound_path(NativeSocket socket, std::string_view fallback);

// Removes the socket file at `path` as a file; a failure is ignored.
void unlink_socket_file(const std::string& path) noexcept;

// Closes a socket that no engine holds; a failure is ignored.
void close_socket(NativeSocket socket) noexcept;

// Of a failed accept: the cause in its text, whether the system marks it as
// temporary, and whether it is of one connection that the accept drops
// before it waits for the next. On Windows these are of AcceptEx, the step
// of an accept that takes the connection; the engine does the other steps,
// and names them in their failures, itself.
std::string accept_cause(int code);
bool accept_failure_is_temporary(int code) noexcept;
bool accept_drops_connection(int code) noexcept;

}  // namespace vorn::platform
