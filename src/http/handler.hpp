#pragma once

#include <string_view>

#include "http/answer.hpp"
#include "http/request.hpp"

namespace vorn::http {

// Answers the requests that the server hands on.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void serve(const Request& request, Answer& answer) = 0;
};

// Where the server writes its own diagnostic lines.
class DiagnosticLog {
public:
    virtual ~DiagnosticLog() = default;
    virtual void write_line(std::string_view text) = 0;
};

}  // namespace vorn::http
