/*
 * Parses an HTTP/1.x request head as it arrives. Each parse call is given all bytes read so far
 * and resumes its newline search where the last call stopped. It takes the request line first,
 * then header lines, and keeps only counts, flags and offsets for Host, Content-Length,
 * Transfer-Encoding, Connection and Expect. On the blank line, finish checks these in a fixed
 * order and fills the Request with views into the bytes. reset must come before each request;
 * after a POST, a few stray leading CR or LF bytes are skipped.
 */
#include "http/request_parser.hpp"

#include "http/characters.hpp"

namespace vorn::http {

namespace {

// After a POST, at most this many CR or LF bytes before the next request line are skipped rather
// than refused.
constexpr std::size_t max_tolerated_newlines = 4;

std::string_view trim_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Every "%" starts an escape of two hexadecimal digits; every other byte
// satisfies `allowed`.
template <typename Allowed>
bool escaped_text(std::string_view text, Allowed allowed) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A "%" needs two bytes after it: in "a%4" (size 3), i is 1 and 1 + 2 >= 3, so the
            // text is refused.
            if (i + 2 >= text.size()) return false;
            if (!is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) return false;
            // Together with the loop's own increment, this moves past both hex digits.
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool valid_path(std::string_view path) noexcept {
    // A path allows any byte apart from a malformed escape; control bytes were already refused by
    // valid_target.
    return escaped_text(path, [](char) { return true; });
}

bool valid_port(std::string_view colon_port) noexcept {
    // An empty port part means no port, and a lone ":" passes as an empty port.
    if (colon_port.empty()) return true;
    if (colon_port.front() != ':') return false;
    for (const char c : colon_port.substr(1))
        if (!is_digit(c)) return false;
    return true;
}

// userinfo "@" host ":" port, each part optional, as RFC 3986 has it.
bool valid_authority(std::string_view authority) noexcept {
    std::string_view host = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        if (!escaped_text(userinfo, [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }))
            return false;
        host = authority.substr(at + 1);
    }
    // A bracketed literal may hold colons, so only the text after the last "]" is taken as the
    // port, as in "[::1]:8080".
    if (!host.empty() && host.front() == '[') {
        const auto close = host.rfind(']');
        if (close == std::string_view::npos || !valid_port(host.substr(close + 1))) return false;
        return escaped_text(host.substr(1, close - 1),
                            [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
    }
    // The last colon splits off the port: "example.com:80" gives the host "example.com" and the
    // port ":80".
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!valid_port(host.substr(colon))) return false;
        host = host.substr(0, colon);
    }
    return escaped_text(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); });
}

// The part of a target after "//": an authority, then a path.
bool valid_authority_and_path(std::string_view rest) noexcept {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return valid_authority(rest);
    // The path begins at the first "/" and keeps it.
    return valid_authority(rest.substr(0, slash)) && valid_path(rest.substr(slash));
}

std::string_view before_query(std::string_view target) noexcept { return target.substr(0, target.find('?')); }

bool parse_content_length(std::string_view text, std::uint64_t& length) noexcept {
    if (text.empty()) return false;
    // In the overflow check, value 922337203685477580 with digit 7 reaches exactly 2^63-1, while
    // digit 8 fails, because (largest - 8) / 10 is 922337203685477579.
    constexpr std::uint64_t largest = (std::uint64_t{1} << 63) - 1;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (largest - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // length is written only on success; signs and blanks are refused as non-digits.
    length = value;
    return true;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i];
        const char y = b[i];
        if (x == y) continue;
        // Case folds only for letters, so bytes that differ only in bit 0x20, such as "@" and "`",
        // never match.
        if (!is_letter(x) || (x | 0x20) != (y | 0x20)) return false;
    }
    return true;
}

bool has_token(std::string_view value, std::string_view token) noexcept {
    // A token counts only when its start and end meet the value's edges, a space, a tab or a
    // comma: "close" matches in "keep-alive, close" but not in "closed".
    const auto boundary = [](char c) { return c == ' ' || c == '\t' || c == ','; };
    for (std::size_t at = 0; at + token.size() <= value.size(); ++at) {
        if (at > 0 && !boundary(value[at - 1])) continue;
        const std::size_t end = at + token.size();
        if (end != value.size() && !boundary(value[end])) continue;
        if (equals_ignoring_case(value.substr(at, token.size()), token)) return true;
    }
    return false;
}

bool valid_host_header(std::string_view value) noexcept {
    for (const char c : value)
        if (!is_host_value_char(c)) return false;
    return true;
}

bool valid_target(std::string_view method, std::string_view target) noexcept {
    // The accepted forms are "*", a path starting with "/", an authority for CONNECT, and an
    // absolute URI; the query is checked only for control bytes.
    if (target.empty()) return false;
    for (const char c : target)
        if (is_control(c)) return false;
    if (target == "*") return true;
    if (target.front() == '/') return valid_path(before_query(target));
    if (method == "CONNECT") return valid_authority_and_path(before_query(target));

    // An absolute URI: a scheme, a colon, then an authority, a path or an opaque part.
    if (!is_letter(target.front())) return false;
    std::size_t colon = 1;
    while (colon < target.size()) {
        const char c = target[colon];
        if (c == ':') break;
        if (!is_scheme_char(c)) return false;
        ++colon;
    }
    // A scheme with no colon after it is refused.
    if (colon == target.size()) return false;
    const auto rest = before_query(target.substr(colon + 1));
    if (rest.starts_with("//")) return valid_authority_and_path(rest.substr(2));
    if (rest.starts_with('/')) return valid_path(rest);
    // Any other part after the scheme, as in "mailto:x", is accepted as it stands.
    return true;
}

void HeadParser::reset(bool after_post) noexcept {
    *this = HeadParser{};
    // The skip is set after the reset, because the reset also clears it.
    skip_pending_ = after_post;
}

bool HeadParser::has_request_bytes(std::string_view bytes) const noexcept {
    // Without the skip, start_ is 0 after a reset, so any byte counts.
    if (!skip_pending_) return bytes.size() > start_;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (i >= max_tolerated_newlines || (bytes[i] != '\r' && bytes[i] != '\n')) return true;
    return false;
}

HeadParser::Status HeadParser::refuse(Refusal why) noexcept {
    refusal_ = why;
    return Status::refused;
}

HeadParser::Status HeadParser::parse(std::string_view bytes) noexcept {
    // If no blank line is found within the first max_head_bytes, parse refuses the head with 431.
    if (bytes.size() > max_head_bytes) bytes = bytes.substr(0, max_head_bytes);
    if (skip_pending_) {
        // The tolerance looks at the first four bytes at once.
        if (bytes.size() < max_tolerated_newlines && bytes.find_first_not_of("\r\n") == std::string_view::npos)
            return Status::incomplete;
        // At most four CR or LF bytes are skipped; a further newline forms an empty request line,
        // which is refused as a bad request.
        while (start_ < max_tolerated_newlines && start_ < bytes.size() &&
               (bytes[start_] == '\r' || bytes[start_] == '\n'))
            ++start_;
        // start_ also offsets the method and the target in finish.
        next_line_ = searched_ = start_;
        skip_pending_ = false;
    }
    for (;;) {
        // The search starts at searched_, so each call scans only new bytes, while next_line_
        // stays at the start of the unfinished line.
        const auto line_end = bytes.find('\n', searched_);
        if (line_end == std::string_view::npos) {
            searched_ = bytes.size();
            return bytes.size() >= max_head_bytes ? refuse(Refusal::head_too_large) : Status::incomplete;
        }
        auto line = bytes.substr(next_line_, line_end - next_line_);
        // Lines may end in a bare LF as well as in CRLF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        next_line_ = searched_ = line_end + 1;

        if (!request_line_taken_) {
            if (!take_request_line(line)) return refuse(Refusal::bad_request);
            request_line_taken_ = true;
        } else if (line.empty()) {
            // head_length_ is an offset into bytes, so it includes any skipped newlines.
            head_length_ = next_line_;
            return finish(bytes.substr(0, head_length_));
        } else if (!take_header_line(line, bytes)) {
            return refuse(Refusal::bad_request);
        }
    }
}

bool HeadParser::take_request_line(std::string_view line) noexcept {
    const auto first_blank = line.find(' ');
    // Each separator must be exactly one space: in "GET  / HTTP/1.1" the target is empty and is
    // refused, and a third space would land in the version.
    if (first_blank == std::string_view::npos || first_blank == 0) return false;
    const auto method = line.substr(0, first_blank);
    for (const char c : method)
        if (!is_token_char(c)) return false;

    const auto second_blank = line.find(' ', first_blank + 1);
    if (second_blank == std::string_view::npos) return false;
    const auto target = line.substr(first_blank + 1, second_blank - first_blank - 1);
    const auto version = line.substr(second_blank + 1);
    // The version must be exactly "HTTP/d.d"; "HTTP/2.0" passes here and is judged in finish.
    if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) || version[6] != '.' ||
        !is_digit(version[7]))
        return false;
    if (!valid_target(method, target)) return false;

    request_.major = static_cast<std::uint8_t>(version[5] - '0');
    request_.minor = static_cast<std::uint8_t>(version[7] - '0');
    method_length_ = method.size();
    // These offsets are relative to the line, which starts at start_, so finish adds start_.
    target_offset_ = first_blank + 1;
    target_length_ = target.size();
    return true;
}

bool HeadParser::take_header_line(std::string_view line, std::string_view bytes) noexcept {
    // A line folded onto the one before is obsolete and refused.
    if (is_blank(line.front())) return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto name = line.substr(0, colon);
    bool blank_in_name = false;
    for (const char c : name) {
        // A space only marks the name here; it is refused later in finish, after the version and
        // host checks.
        if (c == ' ') blank_in_name = true;
        else if (!is_token_char(c)) return false;
    }
    const auto value = trim_blanks(line.substr(colon + 1));
    for (const char c : value)
        if (!is_field_text(c)) return false;

    // Every header line counts, including those with a space in the name; the HTTP/2 preface needs
    // zero.
    ++header_count_;
    if (blank_in_name) {
        // Such a name matches no field the server looks at.
        name_with_blank_ = true;
        return true;
    }
    if (equals_ignoring_case(name, "Host")) {
        // Only the first Host value is validated, because more than one Host is refused in finish
        // anyway.
        if (++host_count_ == 1) host_valid_ = valid_host_header(value);
    } else if (equals_ignoring_case(name, "Content-Length")) {
        // The offset is kept instead of a view, and a repeated Content-Length must match the first
        // byte for byte: "5" and "5" pass, but "5" and "05" differ.
        const auto offset = static_cast<std::size_t>(value.data() - bytes.data());
        if (++content_length_count_ == 1) {
            content_length_offset_ = offset;
            content_length_size_ = value.size();
        } else if (bytes.substr(content_length_offset_, content_length_size_) != value) {
            content_lengths_differ_ = true;
        }
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
        // Only the first Transfer-Encoding value is examined; a second one makes finish refuse any
        // request where it applies.
        if (++transfer_encoding_count_ == 1) transfer_encoding_chunked_ = equals_ignoring_case(value, "chunked");
    } else if (equals_ignoring_case(name, "Connection")) {
        // Connection tokens accumulate over all Connection lines.
        request_.wants_close |= has_token(value, "close");
        request_.wants_keep_alive |= has_token(value, "keep-alive");
    } else if (equals_ignoring_case(name, "Expect")) {
        // Only the first Expect line counts; an empty value sets neither flag.
        if (!expect_seen_) {
            expect_seen_ = true;
            request_.expects_continue = has_token(value, "100-continue");
            request_.expectation_failed = !request_.expects_continue && !value.empty();
        }
    }
    return true;
}

HeadParser::Status HeadParser::finish(std::string_view head) noexcept {
    request_.method = head.substr(start_, method_length_);
    request_.target = head.substr(start_ + target_offset_, target_length_);
    // The preface is exactly "PRI * HTTP/2.0" with no header lines.
    request_.http2_preface = request_.method == "PRI" && request_.target == "*" && request_.major == 2 &&
                             request_.minor == 0 && header_count_ == 0;

    // The version first, then the hosts and the field names, then the body's framing.
    if (request_.major != 1 && !request_.http2_preface) return refuse(Refusal::unsupported_version);
    if (host_count_ > 1) return refuse(Refusal::bad_request);
    // HTTP/1.0 requests and CONNECT may omit Host.
    if (request_.at_least_1_1() && host_count_ == 0 && !request_.http2_preface && request_.method != "CONNECT")
        return refuse(Refusal::missing_host);
    if (host_count_ == 1 && !host_valid_) return refuse(Refusal::malformed_host);
    if (name_with_blank_) return refuse(Refusal::invalid_header_name);

    // Transfer-Encoding is ignored for HTTP/1.0; otherwise only a single header whose value is
    // "chunked", in any case, is accepted.
    const bool chunked = !request_.is_1_0() && transfer_encoding_count_ > 0;
    if (chunked && (transfer_encoding_count_ != 1 || !transfer_encoding_chunked_))
        return refuse(Refusal::unsupported_transfer_encoding);
    // Content-Length is checked even when the body is chunked, so a malformed one is refused there
    // too before being zeroed.
    if (content_length_count_ > 0) {
        if (content_lengths_differ_ ||
            !parse_content_length(head.substr(content_length_offset_, content_length_size_), request_.content_length))
            return refuse(Refusal::bad_request);
    }
    if (chunked) {
        request_.framing = BodyFraming::chunked;
        request_.content_length = 0;
    } else if (request_.content_length > 0) {
        request_.framing = BodyFraming::length;
    }
    return Status::complete;
}

}  // namespace vorn::http
