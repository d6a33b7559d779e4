/*
 * Builds the failure text of a listening socket's steps, for example "listen unix /tmp/s: bind:
 * <reason>".
 */
#include "platform/unix_socket.hpp"

#include "platform/system.hpp"

namespace vorn::platform {

Error listen_failure(std::string_view path, std::string_view step, int code) {
    std::string text = "listen unix ";
    text += path;
    text += ": ";
    if (!step.empty()) {
        text += step;
        text += ": ";
    }
    text += os_reason(code);
    return Error(std::move(text));
}

}  // namespace vorn::platform
