/*
 * Decides whether a not-found answer gets the indented body by scanning the query's key-value
 * pieces.
 */
#include "web/not_found.hpp"

#include "http/characters.hpp"

namespace vorn::web {

namespace {

// Decodes a query component ("+" a blank, "%XX" that byte) while comparing
// it with `expected`; false for a broken escape.
bool decode(std::string_view encoded, std::string_view expected, bool& equal) noexcept {
    equal = true;
    std::size_t length = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // A '%' needs two bytes after it, so "%4" at the end of a component is broken.
            if (i + 2 >= encoded.size()) return false;
            const int high = http::hex_value(encoded[i + 1]);
            const int low = http::hex_value(encoded[i + 2]);
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // The comparison goes on after a mismatch, so a broken escape later in the component still
        // makes the whole component invalid.
        if (length >= expected.size() || expected[length] != c) equal = false;
        ++length;
    }
    if (length != expected.size()) equal = false;
    return true;
}

}  // namespace

bool wants_indented_body(std::string_view query) noexcept {
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto piece = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        // Empty pieces and pieces holding ';' are skipped, such as "pretty;x" in "a=1&pretty;x".
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

        const auto equals = piece.find('=');
        const auto key = piece.substr(0, equals);
        const auto value = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
        bool key_is_pretty = false;
        bool ignored = false;
        // The value is decoded only to check its escapes: "pretty=%zz" is dropped, while
        // "pr%65tty=1" matches.
        if (decode(key, "pretty", key_is_pretty) && decode(value, "", ignored) && key_is_pretty) return true;
    }
    return false;
}

}  // namespace vorn::web
