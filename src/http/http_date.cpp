/*
 * Formats a time as the 29-character HTTP date in UTC and keeps the current date for each thread,
 * formatting it again only when the whole second has changed.
 */
#include "http/http_date.hpp"

#include <cstdio>

#include "platform/system.hpp"

namespace vorn::http {

void format_http_date(std::time_t when, char (&out)[http_date_length]) noexcept {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm t = platform::utc_time(when);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    // Exactly 29 bytes are copied from the scratch text, so out holds no terminator.
    for (std::size_t i = 0; i < http_date_length; ++i) out[i] = text[i];
}

std::string_view current_http_date() noexcept {
    thread_local std::time_t formatted_second = -1;
    // Each thread has its own buffer, so no lock is needed; the returned view stays valid on this
    // thread until a call in a later second rewrites it.
    thread_local char date[http_date_length];
    const std::time_t now = std::time(nullptr);
    if (now != formatted_second) {
        format_http_date(now, date);
        formatted_second = now;
    }
    return {date, http_date_length};
}

}  // namespace vorn::http
