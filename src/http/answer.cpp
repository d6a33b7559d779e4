/*
 * Builds an HTTP response head from what a handler put in an Answer. Answer keeps up to max_fields
 * header fields in insertion order, and a repeated name (compared without case) replaces the
 * earlier value. write_answer_head then writes the status line, the handler's fields sorted by
 * name, Date and the server's framing fields through Output, a bounded writer that records
 * overflow instead of writing past the span. The caller gets the head's length, or 0 when it did
 * not fit.
 */
#include "http/answer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "http/request_parser.hpp"

namespace vorn::http {

// A name already present, in any case, only gets its value replaced and keeps its first spelling;
// a new name arriving when all max_fields slots are used is dropped without a sign.
void Answer::set_field(std::string_view name, std::string_view value) noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
        if (equals_ignoring_case(fields_[i].name, name)) {
            fields_[i].value = value;
            return;
        }
    }
    if (count_ < max_fields) fields_[count_++] = {name, value};
}

bool Answer::has_field(std::string_view name) const noexcept {
    // Only the first count_ slots are searched; the rest hold empty defaults.
    return std::any_of(fields_.begin(), fields_.begin() + static_cast<std::ptrdiff_t>(count_),
                       [name](const Field& field) { return equals_ignoring_case(field.name, name); });
}

// Any other status gives an empty phrase, so its status line reads for example "HTTP/1.1 302 "
// before the CRLF.
std::string_view reason_phrase(int status) noexcept {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 417:
            return "Expectation Failed";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
    }
}

namespace {

// Once a piece does not fit, overflow_ stays set and that piece is skipped, yet later smaller
// pieces may still be copied, so after an overflow only the flag means anything.
class Output {
public:
    explicit Output(std::span<char> out) : at_(out.data()), end_(out.data() + out.size()) {}

    void put(std::string_view text) noexcept {
        if (static_cast<std::size_t>(end_ - at_) < text.size()) {
            overflow_ = true;
            return;
        }
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }

    void put_number(std::size_t number) noexcept {
        // Twenty bytes hold the largest 64-bit value, 18446744073709551615.
        char digits[20];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        put({digits, static_cast<std::size_t>(end - digits)});
    }

    void put_field(std::string_view name, std::string_view value) noexcept {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }

    char* at() const noexcept { return at_; }
    bool overflow() const noexcept { return overflow_; }

private:
    char* at_;
    char* end_;
    bool overflow_ = false;
};

}  // namespace

std::size_t write_answer_head(std::span<char> out, const Answer& answer, std::string_view date,
                              const Framing& framing) noexcept {
    Output output(out);
    output.put(framing.http_1_1 ? "HTTP/1.1 " : "HTTP/1.0 ");
    output.put_number(static_cast<std::size_t>(answer.status()));
    output.put(" ");
    output.put(reason_phrase(answer.status()));
    output.put("\r\n");

    // The handler's few fields, sorted by name as they are inserted.
    std::array<Field, Answer::max_fields> sorted{};
    std::size_t count = 0;
    for (const Field& field : answer.fields()) {
        // When drop_handler_connection is set, the handler's Connection field is left out,
        // whatever the server then adds.
        if (framing.drop_handler_connection && equals_ignoring_case(field.name, "Connection")) continue;
        std::size_t at = count++;
        // Insertion sort by byte order, case-sensitive, with larger names shifting right one slot:
        // fields X, A, M give [X], then [A, X], then [A, M, X], and uppercase names come before
        // lowercase ones.
        for (; at > 0 && field.name < sorted[at - 1].name; --at) sorted[at] = sorted[at - 1];
        sorted[at] = field;
    }
    for (std::size_t i = 0; i < count; ++i) output.put_field(sorted[i].name, sorted[i].value);

    output.put_field("Date", date);
    if (framing.add_content_length) {
        output.put("Content-Length: ");
        output.put_number(answer.body().size());
        output.put("\r\n");
    }
    if (framing.connection == ConnectionField::keep_alive) output.put_field("Connection", "keep-alive");
    if (framing.connection == ConnectionField::close) output.put_field("Connection", "close");
    output.put("\r\n");
    return output.overflow() ? 0 : static_cast<std::size_t>(output.at() - out.data());
}

}  // namespace vorn::http
