#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/refusal.hpp"
#include "http/request.hpp"

namespace vorn::http {

// Reads one request's line and header block from the bytes received so far,
// line by line, so that each call only looks at what arrived since the last.
// Pure: no I/O and no allocation.
class HeadParser {
public:
    enum class Status : std::uint8_t { incomplete, complete, refused };

    // Starts on a new request. After a POST up to four CR or LF bytes in
    // front of the request line are tolerated.
    void reset(bool after_post) noexcept;

    // `bytes` holds this request's bytes from its first one on; it may grow
    // (and move) between calls but never loses bytes already seen.
    Status parse(std::string_view bytes) noexcept;

    // Once complete: the request, viewing the `bytes` of the last call.
    const Request& request() const noexcept { return request_; }
    // Once complete: how many bytes of `bytes` the head took.
    std::size_t head_length() const noexcept { return head_length_; }
    // Once refused: why.
    Refusal refusal() const noexcept { return refusal_; }

    // Whether `bytes` hold anything of a request beyond the tolerated CR or
    // LF bytes: input that ends here is then a request cut off.
    bool has_request_bytes(std::string_view bytes) const noexcept;

private:
    Status refuse(Refusal why) noexcept;
    Status finish(std::string_view head) noexcept;
    bool take_request_line(std::string_view line) noexcept;
    bool take_header_line(std::string_view line, std::string_view head) noexcept;

    Request request_;
    Refusal refusal_ = Refusal::bad_request;
    std::size_t head_length_ = 0;

    bool skip_pending_ = false;  // the CR or LF bytes after a POST are still to be skipped
    std::size_t start_ = 0;      // where the request line begins
    std::size_t next_line_ = 0;  // where the first line not yet taken begins
    std::size_t searched_ = 0;   // how far the search for a line end has come
    bool request_line_taken_ = false;

    std::size_t method_length_ = 0;
    std::size_t target_offset_ = 0;
    std::size_t target_length_ = 0;
    std::size_t header_count_ = 0;
    std::size_t host_count_ = 0;
    bool host_valid_ = true;
    std::size_t transfer_encoding_count_ = 0;
    bool transfer_encoding_chunked_ = false;
    std::size_t content_length_count_ = 0;
    std::size_t content_length_offset_ = 0;
    std::size_t content_length_size_ = 0;
    bool content_lengths_differ_ = false;
    bool expect_seen_ = false;
    bool name_with_blank_ = false;
};

// Grammar pieces shared with the other readers of the protocol.
bool has_token(std::string_view value, std::string_view token) noexcept;
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept;
bool valid_host_header(std::string_view value) noexcept;
bool valid_target(std::string_view method, std::string_view target) noexcept;

}  // namespace vorn::http
