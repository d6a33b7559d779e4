#include "io/listener.hpp"

#include "platform/system.hpp"

namespace vorn::io {

Listener::Listener(std::unique_ptr<ListenerAttachment> attachment, std::string path)
    : attachment_(std::move(attachment)), path_(std::move(path)) {}

platform::Error Listener::failure(std::string_view operation, std::string_view cause) const {
    std::string text(operation);
    text += " unix ";
    text += path_;
    text += ": ";
    text += cause;
    return platform::Error(std::move(text));
}

platform::MaybeError Listener::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return failure("close", closed_cause);
    closed_ = true;
    // A path beginning with an at sign names a socket without a file.
    if (!path_.starts_with('@')) platform::unlink_socket_file(path_);
    const int failed = attachment_->close();
    if (failed != 0) return failure("close", platform::os_reason(failed));
    return std::nullopt;
}

}  // namespace vorn::io
