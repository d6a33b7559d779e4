#pragma once

#include <string_view>

namespace vorn::web {

inline constexpr std::string_view not_found_body = "{\"message\":\"Not Found\"}\n";
inline constexpr std::string_view not_found_body_indented = "{\n  \"message\": \"Not Found\"\n}\n";

// Whether the query holds the key "pretty", with any value or none: split at
// "&", pieces holding ";" dropped, "+" and "%XX" decoded, pieces with a
// broken escape dropped.
bool wants_indented_body(std::string_view query) noexcept;

}  // namespace vorn::web
