#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::http {

// At most this many bytes for one request's line and header block.
inline constexpr std::size_t max_head_bytes = 1'048'576 + 4'096;

enum class BodyFraming : std::uint8_t { none, length, chunked };

// What the server keeps of a request head: views into the connection's
// input, valid until the next request is read.
struct Request {
    std::string_view method;
    std::string_view target;
    std::uint8_t major = 1;
    std::uint8_t minor = 1;
    BodyFraming framing = BodyFraming::none;
    std::uint64_t content_length = 0;
    bool wants_close = false;         // "close" among the Connection tokens
    bool wants_keep_alive = false;    // "keep-alive" among the Connection tokens
    bool expects_continue = false;    // the first Expect value holds "100-continue"
    bool expectation_failed = false;  // the first Expect value holds anything else
    bool http2_preface = false;

    // HTTP/1.2 to 1.9 are handled as HTTP/1.1.
    bool at_least_1_1() const noexcept { return major > 1 || (major == 1 && minor >= 1); }
    bool is_1_0() const noexcept { return major == 1 && minor == 0; }

    // Everything in the target after its first "?".
    std::string_view query() const noexcept {
        const auto mark = target.find('?');
        return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
    }
};

}  // namespace vorn::http
