#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace vorn::web {

// The framework logger's prefix, which begins every diagnostic line.
inline constexpr std::string_view log_prefix = "vorn";

// The diagnostic log on standard output: "<prefix>: <text>" and a line feed,
// no time stamp, one write a line under its own lock.
class LineLog final : public http::DiagnosticLog {
public:
    void write_line(std::string_view text) override;

    static std::string line(std::string_view text);

private:
    std::mutex mutex_;
};

}  // namespace vorn::web
