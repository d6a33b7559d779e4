// The bytes the server writes: answer heads, the date form and its own
// refusals.

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer.hpp"
#include "http/http_date.hpp"
#include "http/refusal.hpp"
#include "http/request_parser.hpp"
#include "web/not_found.hpp"

namespace vorn::http {
namespace {

// Every head in these tests is written with this Date value, so each expected head is an exact
// string.
constexpr std::string_view date = "Tue, 15 Dec 2026 18:34:32 GMT";

// Names each parameterized test after its row.
constexpr auto case_name = [](const auto& row) { return std::string(row.param.name); };

struct HeadCase {
    const char* name;
    int status;
    std::vector<Field> fields;  // in the order the handler sets them
    std::string_view body;
    // How the server frames the head: HTTP version, whether it adds Content-Length, which
    // Connection field it writes and whether it drops the handler's own.
    Framing framing;
    std::string expected;
};

// Lets test names and failure messages show the row's name instead of a byte dump of the struct.
void PrintTo(const HeadCase& row, std::ostream* out) { *out << row.name; }

// Builds the answer as a handler would, setting fields in the row's order so that rows can check
// sorting and repeated names.
Answer answer_of(const HeadCase& c) {
    Answer answer;
    answer.set_status(c.status);
    for (const Field& field : c.fields) answer.set_field(field.name, field.value);
    answer.set_body(c.body);
    return answer;
}

std::string written_head(const Answer& answer, const Framing& framing) {
    // 2048 bytes is far more than any row's head needs. write_answer_head returns the count of
    // bytes written, 0 when the head does not fit, and the string takes exactly that many.
    std::array<char, 2048> out{};
    const std::size_t size = write_answer_head(out, answer, date, framing);
    return {out.data(), size};
}

class AnswerHead : public testing::TestWithParam<HeadCase> {};

// Taken together, the rows show the head's order: status line, the handler's fields sorted by
// name, Date, Content-Length if the framing adds it, then the server's Connection field. An empty
// Framing writes no Content-Length of its own, and drop_handler_connection removes the handler's
// Connection so that only the server's appears.
TEST_P(AnswerHead, IsWrittenByteForByte) {
    const HeadCase& c = GetParam();
    // In FieldSetTwiceKeepsTheLastValue the names differ only in case, yet one field is written,
    // with the later value; in OptionsStarWithTooLongABody the handler's Connection sorts before
    // Content-Length like any other handler field.
    EXPECT_EQ(written_head(answer_of(c), c.framing), c.expected);
}

const Field json{"Content-Type", "application/json"};
// Only add_content_length is set, so the head stays HTTP/1.1 with no server Connection field.
// Content-Length counts the body: 24 for the compact not-found body, 29 for the indented one, 10
// for "0123456789".
const Framing with_length{.add_content_length = true};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerHead,
    testing::Values(
        HeadCase{"NotFound", 404, {json}, web::not_found_body, with_length,
                 "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                 "Date: Tue, 15 Dec 2026 18:34:32 GMT\r\nContent-Length: 24\r\n\r\n"},
        HeadCase{"NotFoundIndented", 404, {json}, web::not_found_body_indented, with_length,
                 "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                 "Date: Tue, 15 Dec 2026 18:34:32 GMT\r\nContent-Length: 29\r\n\r\n"},
        HeadCase{"NotFoundForHead", 404, {}, "", {},
                 "HTTP/1.1 404 Not Found\r\nDate: Tue, 15 Dec 2026 18:34:32 GMT\r\n\r\n"},
        HeadCase{"OptionsStar", 200, {{"Content-Length", "0"}}, "", {},
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Tue, 15 Dec 2026 18:34:32 GMT\r\n\r\n"},
        HeadCase{"OptionsStarWithTooLongABody", 200, {{"Content-Length", "0"}, {"Connection", "close"}}, "", {},
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n"
                 "Date: Tue, 15 Dec 2026 18:34:32 GMT\r\n\r\n"},
        HeadCase{"ExpectationFailed", 417, {{"Connection", "close"}}, "", with_length,
                 "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n"
                 "Date: Tue, 15 Dec 2026 18:34:32 GMT\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"ServerCloseAfterContentLength", 404, {json}, web::not_found_body,
                 {.add_content_length = true, .connection = ConnectionField::close},
                 "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                 "Date: Tue, 15 Dec 2026 18:34:32 GMT\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"},
        HeadCase{"Http10KeepAlive", 404, {json}, web::not_found_body,
                 {.http_1_1 = false, .add_content_length = true, .connection = ConnectionField::keep_alive},
                 "HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\n"
                 "Date: Tue, 15 Dec 2026 18:34:32 GMT\r\nContent-Length: 24\r\nConnection: keep-alive\r\n\r\n"},
        HeadCase{"Http10", 404, {json}, web::not_found_body, {.http_1_1 = false, .add_content_length = true},
                 "HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\n"
                 "Date: Tue, 15 Dec 2026 18:34:32 GMT\r\nContent-Length: 24\r\n\r\n"},
        HeadCase{"ServerCloseReplacesTheHandlers", 200, {{"Content-Length", "0"}, {"Connection", "close"}}, "",
                 {.connection = ConnectionField::close, .drop_handler_connection = true},
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Tue, 15 Dec 2026 18:34:32 GMT\r\n"
                 "Connection: close\r\n\r\n"},
        HeadCase{"HandlerFieldsSortedByName", 404,
                 {{"X-Zeta", "3"}, {"Content-Type", "text/plain"}, {"Allow", "GET"}, {"X-Alpha", "1"}}, "", {},
                 "HTTP/1.1 404 Not Found\r\nAllow: GET\r\nContent-Type: text/plain\r\nX-Alpha: 1\r\nX-Zeta: 3\r\n"
                 "Date: Tue, 15 Dec 2026 18:34:32 GMT\r\n\r\n"},
        HeadCase{"FieldSetTwiceKeepsTheLastValue", 404, {{"Content-Type", "text/plain"}, {"content-type", "a/b"}},
                 "", {}, "HTTP/1.1 404 Not Found\r\nContent-Type: a/b\r\nDate: Tue, 15 Dec 2026 18:34:32 GMT\r\n\r\n"},
        HeadCase{"ContentLengthCountsTheBody", 404, {}, "0123456789", with_length,
                 "HTTP/1.1 404 Not Found\r\nDate: Tue, 15 Dec 2026 18:34:32 GMT\r\nContent-Length: 10\r\n\r\n"}),
    case_name);
// clang-format on

TEST(AnswerHeadBuffer, WritesNothingUnlessTheWholeHeadFits) {
    Answer answer;
    answer.set_status(404);
    answer.set_field("Content-Type", "application/json");
    answer.set_body(web::not_found_body);
    const std::string whole = written_head(answer, with_length);
    // Guards the size() - 1 below, which would wrap around for an empty head.
    ASSERT_FALSE(whole.empty());

    // An exact-size buffer and one a byte shorter bracket the fit.
    std::vector<char> exact(whole.size());
    EXPECT_EQ(write_answer_head(exact, answer, date, with_length), whole.size());
    EXPECT_EQ(std::string_view(exact.data(), exact.size()), whole);

    std::vector<char> short_by_one(whole.size() - 1);
    // A head that does not fit reports 0 rather than a partial length; an empty span is the same
    // case at its extreme.
    EXPECT_EQ(write_answer_head(short_by_one, answer, date, with_length), 0u);
    EXPECT_EQ(write_answer_head(std::span<char>{}, answer, date, with_length), 0u);
}

struct DateCase {
    const char* name;
    // Seconds since the Unix epoch, formatted as UTC.
    std::time_t when;
    const char* expected;
};

void PrintTo(const DateCase& row, std::ostream* out) { *out << row.name; }

class HttpDate : public testing::TestWithParam<DateCase> {};

TEST_P(HttpDate, IsTheUtcDateForm) {
    // The buffer holds exactly http_date_length characters and no terminating null, so the view is
    // built from that length.
    char out[http_date_length];
    format_http_date(GetParam().when, out);
    EXPECT_EQ(std::string_view(out, http_date_length), GetParam().expected);
}

// Epoch checks the zero instant, and LeapDay the last second of a leap day, where a wrong day or
// month carry would show.
INSTANTIATE_TEST_SUITE_P(Instants, HttpDate,
                         testing::Values(DateCase{"Epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                                         DateCase{"Evening", 1797359672, "Tue, 15 Dec 2026 18:34:32 GMT"},
                                         DateCase{"LeapDay", 951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
                                         DateCase{"Summer", 1784139372, "Wed, 15 Jul 2026 18:16:12 GMT"}),
                         case_name);

TEST(CurrentHttpDate, IsTheDateOfNow) {
    char before[http_date_length];
    char after[http_date_length];
    // The clock may move to a new second between these calls, so the date from current_http_date
    // must equal the date formatted just before it or just after it.
    format_http_date(std::time(nullptr), before);
    const std::string current(current_http_date());
    format_http_date(std::time(nullptr), after);
    EXPECT_TRUE(current == std::string_view(before, http_date_length) ||
                current == std::string_view(after, http_date_length))
        << current;
}

struct RefusalCase {
    const char* name;
    Refusal refusal;
    std::string expected;
};

void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }

class RefusalText : public testing::TestWithParam<RefusalCase> {};

// Between every refusal's status line and its body.
const std::string refusal_fields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// refusal_text gives the whole refusal, from status line to body. Every row has Connection: close
// and no Content-Length, so the body ends where the server closes the connection. Most bodies
// repeat the status line without its version, but UnsupportedTransferEncoding's body is its own
// text.
TEST_P(RefusalText, IsByteForByte) { EXPECT_EQ(refusal_text(GetParam().refusal), GetParam().expected); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalText,
    testing::Values(
        RefusalCase{"HeadTooLarge", Refusal::head_too_large,
                    "HTTP/1.1 431 Request Header Fields Too Large" + refusal_fields +
                        "431 Request Header Fields Too Large"},
        RefusalCase{"UnsupportedTransferEncoding", Refusal::unsupported_transfer_encoding,
                    "HTTP/1.1 501 Not Implemented" + refusal_fields + "Unsupported transfer encoding"},
        RefusalCase{"UnsupportedVersion", Refusal::unsupported_version,
                    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + refusal_fields +
                        "505 HTTP Version Not Supported: unsupported protocol version"},
        RefusalCase{"MissingHost", Refusal::missing_host,
                    "HTTP/1.1 400 Bad Request: missing required Host header" + refusal_fields +
                        "400 Bad Request: missing required Host header"},
        RefusalCase{"MalformedHost", Refusal::malformed_host,
                    "HTTP/1.1 400 Bad Request: malformed Host header" + refusal_fields +
                        "400 Bad Request: malformed Host header"},
        RefusalCase{"InvalidHeaderName", Refusal::invalid_header_name,
                    "HTTP/1.1 400 Bad Request: invalid header name" + refusal_fields +
                        "400 Bad Request: invalid header name"},
        RefusalCase{"BadRequest", Refusal::bad_request,
                    "HTTP/1.1 400 Bad Request" + refusal_fields + "400 Bad Request"}),
    case_name);
// clang-format on

}  // namespace
}  // namespace vorn::http
