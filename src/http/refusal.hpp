#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::http {

// Why the server refuses a request head.
enum class Refusal : std::uint8_t {
    bad_request,
    missing_host,
    malformed_host,
    invalid_header_name,
    head_too_large,
    unsupported_transfer_encoding,
    unsupported_version,
};

// The header block every refusal carries, between its status line and its body.
#define VORN_REFUSAL_FIELDS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// A status with a text: the status line and the body both read "<status> <reason>: <text>".
#define VORN_REFUSAL_WITH_TEXT(status_and_text) "HTTP/1.1 " status_and_text VORN_REFUSAL_FIELDS status_and_text

// The server's own short answer to a refused request head, byte for byte.
constexpr std::string_view refusal_text(Refusal refusal) noexcept {
    switch (refusal) {
        case Refusal::missing_host:
            return VORN_REFUSAL_WITH_TEXT("400 Bad Request: missing required Host header");
        case Refusal::malformed_host:
            return VORN_REFUSAL_WITH_TEXT("400 Bad Request: malformed Host header");
        case Refusal::invalid_header_name:
            return VORN_REFUSAL_WITH_TEXT("400 Bad Request: invalid header name");
        case Refusal::head_too_large:
            return "HTTP/1.1 431 Request Header Fields Too Large" VORN_REFUSAL_FIELDS
                   "431 Request Header Fields Too Large";
        case Refusal::unsupported_transfer_encoding:
            return "HTTP/1.1 501 Not Implemented" VORN_REFUSAL_FIELDS "Unsupported transfer encoding";
        case Refusal::unsupported_version:
            return VORN_REFUSAL_WITH_TEXT("505 HTTP Version Not Supported: unsupported protocol version");
        case Refusal::bad_request:
            break;
    }
    return "HTTP/1.1 400 Bad Request" VORN_REFUSAL_FIELDS "400 Bad Request";
}

#undef VORN_REFUSAL_WITH_TEXT
#undef VORN_REFUSAL_FIELDS

}  // namespace vorn::http
