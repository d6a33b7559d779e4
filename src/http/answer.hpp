#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace vorn::http {

struct Field {
    std::string_view name;
    std::string_view value;
};

// What a handler gives for one request: the status, the header fields it
// sets and the body, handed over in one piece. Every view must outlive the
// writing of the answer (the handlers here give constants).
class Answer {
public:
    static constexpr std::size_t max_fields = 4;

    void set_status(int status) noexcept { status_ = status; }
    int status() const noexcept { return status_; }

    // Sets a field, replacing one of the same name.
    void set_field(std::string_view name, std::string_view value) noexcept;
    bool has_field(std::string_view name) const noexcept;
    std::span<const Field> fields() const noexcept { return {fields_.data(), count_}; }

    void set_body(std::string_view body) noexcept { body_ = body; }
    std::string_view body() const noexcept { return body_; }

private:
    int status_ = 200;
    std::array<Field, max_fields> fields_{};
    std::size_t count_ = 0;
    std::string_view body_;
};

// Who decides which "Connection" field the server adds.
enum class ConnectionField : unsigned char { none, keep_alive, close };

// How the server frames an answer around what the handler gave.
struct Framing {
    bool http_1_1 = true;             // the status line's version
    bool add_content_length = false;  // the handler set none and a length is due
    ConnectionField connection = ConnectionField::none;
    bool drop_handler_connection = false;  // the server's "close" replaces the handler's
};

// The standard reason phrase of the statuses this server writes.
std::string_view reason_phrase(int status) noexcept;

// Writes the status line, the handler's fields sorted by name, "Date",
// "Content-Length" and "Connection" when the server adds them and the empty
// line into `out`. Returns the bytes written, or 0 when they would not fit.
std::size_t write_answer_head(std::span<char> out, const Answer& answer, std::string_view date,
                              const Framing& framing) noexcept;

}  // namespace vorn::http
