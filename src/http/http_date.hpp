#pragma once

#include <ctime>
#include <string_view>

namespace vorn::http {

// "Tue, 15 Dec 2026 18:16:12 GMT": the HTTP date form, in UTC.
inline constexpr std::size_t http_date_length = 29;
void format_http_date(std::time_t when, char (&out)[http_date_length]) noexcept;

// The current time in that form, formatted at most once a second per thread.
std::string_view current_http_date() noexcept;

}  // namespace vorn::http
