/*
 * Builds a listening socket's failure texts and closes it: close_attachment turns the attachment's
 * nonzero system code into an error, and a Unix listener's close goes through close_once, so only
 * its first call removes the socket file and closes the attachment.
 */
#include "io/listener.hpp"

#include "platform/system.hpp"

namespace vorn::io {

ListeningSocket::ListeningSocket(std::unique_ptr<ListenerAttachment> attachment, std::string_view network,
                                 std::string address)
    : attachment_(std::move(attachment)), network_(network), address_(std::move(address)) {}

// For example, failure("accept", "refused") on network "unix" at "/tmp/s" gives "accept unix
// /tmp/s: refused".
platform::Error ListeningSocket::failure(std::string_view operation, std::string_view cause) const {
    std::string text(operation);
    text += ' ';
    text += network_;
    text += ' ';
    text += address_;
    text += ": ";
    text += cause;
    return platform::Error(std::move(text));
}

platform::MaybeError ListeningSocket::close_attachment() {
    const int failed = attachment_->close();
    if (failed != 0) return failure("close", platform::os_reason(failed));
    return std::nullopt;
}

Listener::Listener(std::unique_ptr<ListenerAttachment> attachment, std::string path)
    : ListeningSocket(std::move(attachment), "unix", std::move(path)) {}

platform::MaybeError Listener::close() {
    // The file is removed under the lock before the attachment closes; later calls get
    // closed_cause and touch no file.
    return close_once([this] {
        // A path beginning with an at sign names a socket without a file.
        if (!address().starts_with('@')) platform::unlink_socket_file(address());
    });
}

}  // namespace vorn::io
