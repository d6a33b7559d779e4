#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vorn::platform {

// The process's standard line logger: "YYYY/MM/DD HH:MM:SS <text>" in local
// time on standard error, one write a line, a line feed added unless the text
// already ends with one.
std::string standard_log_line(const std::tm& local, std::string_view text);

// The logger's fatal form: writes the line, then ends the process at once
// with exit status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace vorn::platform
