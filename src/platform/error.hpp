#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vorn::platform {

// A failure travels as a value carrying its text; nothing is thrown.
class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text_;
};

// No failure, or one.
using MaybeError = std::optional<Error>;

// A value or the failure that prevented it, never both.
template <typename T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

}  // namespace vorn::platform
