/*
 * Builds local-time stamped log lines; the fatal form writes one and ends the process.
 */
#include "platform/standard_logger.hpp"

#include <cstdio>
#include <mutex>

#include "platform/system.hpp"

namespace vorn::platform {

std::string standard_log_line(const std::tm& local, std::string_view text) {
    char stamp[32];
    // Nineteen characters of four-digit-year date and time plus a space fit the buffer, and
    // snprintf's count gives the stamp's length.
    const int length = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp, static_cast<std::size_t>(length));
    line += text;
    // The stamp keeps the line non-empty, so back() always has a character.
    if (line.back() != '\n') line += '\n';
    return line;
}

void fatal(std::string_view text) {
    // A second fatal caller waits here until the process has ended.
    static std::mutex one_line_at_a_time;
    std::lock_guard lock(one_line_at_a_time);
    write_stream(Stream::error, standard_log_line(local_time(std::time(nullptr)), text));
    exit_now(1);
}

}  // namespace vorn::platform
