/*
 * Formats and writes LineLog lines; each line is built before the lock is taken, so only the write
 * itself is serialized.
 */
#include "web/line_log.hpp"

#include "platform/system.hpp"

namespace vorn::web {

std::string LineLog::line(std::string_view text) {
    std::string line(log_prefix);
    line += ": ";
    line += text;
    if (line.back() != '\n') line += '\n';
    return line;
}

void LineLog::write_line(std::string_view text) {
    const auto bytes = line(text);
    std::lock_guard lock(mutex_);
    platform::write_stream(platform::Stream::output, bytes);
}

}  // namespace vorn::web
