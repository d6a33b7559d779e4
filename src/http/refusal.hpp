#pragma once

#include <string_view>

#include "http/request_parser.hpp"

namespace vorn::http {

// The server's own short answer to a refused request head, byte for byte.
std::string_view refusal_text(Refusal refusal) noexcept;

}  // namespace vorn::http
