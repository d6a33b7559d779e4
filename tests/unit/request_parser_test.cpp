// The request head parser: every rule of the request grammar and every
// refusal, the same result whether the bytes arrive at once or one at a time,
// the head limit and the line ends tolerated after a POST.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/request_parser.hpp"

namespace vorn::http {
namespace {

using Status = HeadParser::Status;

// Names each parameterized test after its row.
constexpr auto case_name = [](const auto& row) { return std::string(row.param.name); };

// The request fields, copied out of the parser's views.
struct Taken {
    std::string method = "GET";
    std::string target = "/";
    int major = 1;
    int minor = 1;
    BodyFraming framing = BodyFraming::none;
    std::uint64_t content_length = 0;
    bool wants_close = false;
    bool wants_keep_alive = false;
    bool expects_continue = false;
    bool expectation_failed = false;
    bool http2_preface = false;

    bool operator==(const Taken&) const = default;
};

struct Outcome {
    Status status = Status::incomplete;
    Refusal refusal = Refusal::bad_request;  // once refused
    Taken request{};                         // once complete
    std::size_t head_length = 0;             // once complete

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << "status " << static_cast<int>(outcome.status) << ", refusal " << static_cast<int>(outcome.refusal);
    if (outcome.status != Status::complete) return;
    const Taken& r = outcome.request;
    *out << ", \"" << r.method << "\" \"" << r.target << "\" " << r.major << "." << r.minor << ", framing "
         << static_cast<int>(r.framing) << ", length " << r.content_length << ", close " << r.wants_close
         << ", keep-alive " << r.wants_keep_alive << ", continue " << r.expects_continue << ", expectation failed "
         << r.expectation_failed << ", preface " << r.http2_preface << ", head " << outcome.head_length;
}

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

Outcome outcome_of(const HeadParser& parser, Status status, std::string_view bytes) {
    Outcome outcome{status};
    if (status == Status::refused) outcome.refusal = parser.refusal();
    if (status != Status::complete) return outcome;
    const Request& request = parser.request();
    // The views belong to the bytes of the last call, not to any earlier copy.
    EXPECT_TRUE(within(request.method, bytes));
    EXPECT_TRUE(within(request.target, bytes));
    outcome.request = {std::string(request.method),
                       std::string(request.target),
                       request.major,
                       request.minor,
                       request.framing,
                       request.content_length,
                       request.wants_close,
                       request.wants_keep_alive,
                       request.expects_continue,
                       request.expectation_failed,
                       request.http2_preface};
    outcome.head_length = parser.head_length();
    return outcome;
}

Outcome parse_whole(std::string_view bytes, bool after_post) {
    HeadParser parser;
    parser.reset(after_post);
    return outcome_of(parser, parser.parse(bytes), bytes);
}

// As a connection whose input grows by one byte a read and moves each time.
Outcome parse_byte_by_byte(std::string_view bytes, bool after_post) {
    HeadParser parser;
    parser.reset(after_post);
    for (std::size_t end = 1;; ++end) {
        const std::string moved(bytes.substr(0, end));
        const Status status = parser.parse(moved);
        if (status != Status::incomplete || end >= bytes.size()) return outcome_of(parser, status, moved);
    }
}

std::string head(std::string_view request_line, std::string_view fields = "") {
    return std::string(request_line) + "\r\n" + std::string(fields) + "\r\n";
}

std::string with_host(std::string_view fields) {
    return head("GET / HTTP/1.1", "Host: example.com\r\n" + std::string(fields));
}

struct AcceptedCase {
    const char* name;
    std::string head;  // the request line and header block
    Taken expected;
    std::string after{};  // what follows the head: a body or the next request
    bool after_post = false;
};

void PrintTo(const AcceptedCase& row, std::ostream* out) { *out << row.name; }

class HeadParserAccepts : public testing::TestWithParam<AcceptedCase> {};

TEST_P(HeadParserAccepts, TakesTheHeadWithItsFields) {
    const AcceptedCase& c = GetParam();
    const std::string bytes = c.head + c.after;
    const Outcome whole = parse_whole(bytes, c.after_post);
    EXPECT_EQ(whole, (Outcome{Status::complete, Refusal::bad_request, c.expected, c.head.size()}));
    EXPECT_EQ(parse_byte_by_byte(bytes, c.after_post), whole);
}

Taken length_of(std::uint64_t length) {
    return {.method = "POST", .framing = BodyFraming::length, .content_length = length};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, HeadParserAccepts,
    testing::Values(
        AcceptedCase{"PlainGet", with_host(""), {}},
        AcceptedCase{"HeadEndsBeforeTheBody", head("POST /form HTTP/1.1", "Host: a\r\nContent-Length: 10\r\n"),
                     {.method = "POST", .target = "/form", .framing = BodyFraming::length, .content_length = 10},
                     "0123456789"},
        AcceptedCase{"HeadEndsBeforeTheNextRequest", with_host(""), {}, with_host("")},
        AcceptedCase{"ContentLengthZero", head("POST / HTTP/1.1", "Host: a\r\nContent-Length: 0\r\n"),
                     {.method = "POST"}},
        AcceptedCase{"RepeatedEqualContentLengths",
                     head("POST / HTTP/1.1", "Host: a\r\nContent-Length: 5\r\ncontent-length:  5\t\r\n"), length_of(5)},
        AcceptedCase{"LargestContentLength",
                     head("POST / HTTP/1.1", "Host: a\r\nContent-Length: 9223372036854775807\r\n"),
                     length_of(9223372036854775807u)},
        AcceptedCase{"Chunked", head("POST / HTTP/1.1", "Host: a\r\nTransfer-Encoding: chunked\r\n"),
                     {.method = "POST", .framing = BodyFraming::chunked}},
        AcceptedCase{"ChunkedInAnyCase", head("POST / HTTP/1.1", "Host: a\r\ntransfer-encoding: CHUNKED\r\n"),
                     {.method = "POST", .framing = BodyFraming::chunked}},
        AcceptedCase{"ChunkedOverridesContentLength",
                     head("POST / HTTP/1.1", "Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
                     {.method = "POST", .framing = BodyFraming::chunked}},
        AcceptedCase{"TransferEncodingIgnoredOnHttp10", head("GET / HTTP/1.0", "Transfer-Encoding: gzip\r\n"),
                     {.minor = 0}},
        AcceptedCase{"LengthUsedOnHttp10WithChunked",
                     head("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"),
                     {.method = "POST", .minor = 0, .framing = BodyFraming::length, .content_length = 3}},
        AcceptedCase{"Http10WithoutHost", head("GET / HTTP/1.0"), {.minor = 0}},
        AcceptedCase{"Http19", head("GET / HTTP/1.9", "Host: a\r\n"), {.minor = 9}},
        AcceptedCase{"ConnectWithoutHost", head("CONNECT example.com:443 HTTP/1.1"),
                     {.method = "CONNECT", .target = "example.com:443"}},
        AcceptedCase{"Http2Preface", head("PRI * HTTP/2.0"),
                     {.method = "PRI", .target = "*", .major = 2, .minor = 0, .http2_preface = true},
                     "SM\r\n\r\n"},
        AcceptedCase{"OptionsStar", head("OPTIONS * HTTP/1.1", "Host: a\r\n"), {.method = "OPTIONS", .target = "*"}},
        AcceptedCase{"AbsoluteUri", head("GET http://example.com:8080/a/b?c=d HTTP/1.1", "Host: example.com\r\n"),
                     {.target = "http://example.com:8080/a/b?c=d"}},
        AcceptedCase{"AbsoluteUriWithIpLiteral", head("GET http://[::1]:80/ HTTP/1.1", "Host: [::1]:80\r\n"),
                     {.target = "http://[::1]:80/"}},
        AcceptedCase{"AbsoluteUriWithUserinfo", head("GET http://user:pass@example.com/ HTTP/1.1", "Host: a\r\n"),
                     {.target = "http://user:pass@example.com/"}},
        AcceptedCase{"OpaqueUri", head("GET urn:example:a HTTP/1.1", "Host: a\r\n"), {.target = "urn:example:a"}},
        AcceptedCase{"PercentEscapes", head("GET /a%2Fb%4a HTTP/1.1", "Host: a\r\n"), {.target = "/a%2Fb%4a"}},
        AcceptedCase{"QueryNotCheckedForEscapes", head("GET /?q=%zz HTTP/1.1", "Host: a\r\n"),
                     {.target = "/?q=%zz"}},
        AcceptedCase{"BytesBeyondAsciiInPath", head("GET /caf\xC3\xA9 HTTP/1.1", "Host: a\r\n"),
                     {.target = "/caf\xC3\xA9"}},
        AcceptedCase{"TokenMethods", head("M-SEARCH /x HTTP/1.1", "Host: a\r\n"),
                     {.method = "M-SEARCH", .target = "/x"}},
        AcceptedCase{"MethodInSmallLetters", head("get / HTTP/1.1", "Host: a\r\n"), {.method = "get"}},
        AcceptedCase{"ConnectionClose", with_host("Connection: close\r\n"), {.wants_close = true}},
        AcceptedCase{"ConnectionTokensInAnyCase", with_host("Connection: Upgrade,CLOSE\r\n"), {.wants_close = true}},
        AcceptedCase{"ConnectionCloseInALaterHeader", with_host("Connection: upgrade\r\nConnection: close\r\n"),
                     {.wants_close = true}},
        AcceptedCase{"ConnectionTokenNotInsideAWord", with_host("Connection: enclose, closed, x-close\r\n"), {}},
        AcceptedCase{"KeepAliveOnHttp10", head("GET / HTTP/1.0", "Connection: Keep-Alive\r\n"),
                     {.minor = 0, .wants_keep_alive = true}},
        AcceptedCase{"ExpectContinue", with_host("Expect: 100-Continue\r\n"), {.expects_continue = true}},
        AcceptedCase{"ExpectOther", with_host("Expect: something\r\n"), {.expectation_failed = true}},
        AcceptedCase{"ExpectEmpty", with_host("Expect:\r\n"), {}},
        AcceptedCase{"OnlyTheFirstEmptyExpectCounts", with_host("Expect:\r\nExpect: something\r\n"), {}},
        AcceptedCase{"OnlyTheFirstExpectCounts", with_host("Expect: 100-continue\r\nExpect: something\r\n"),
                     {.expects_continue = true}},
        AcceptedCase{"ValueWithTabAndHighBytes", with_host("X-Note: a\tb \xFF\r\n"), {}},
        AcceptedCase{"NoBlankAfterColon", head("GET / HTTP/1.1", "Host:example.com\r\n"), {}},
        AcceptedCase{"EmptyHost", head("GET / HTTP/1.1", "Host:\r\n"), {}},
        AcceptedCase{"HostWithIpLiteralAndPort", head("GET / HTTP/1.1", "Host: [::1]:8080\r\n"), {}},
        AcceptedCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: a\nX-A: b\n\n", {}},
        AcceptedCase{"MixedLineEnds", "GET / HTTP/1.1\r\nHost: a\nX-A: b\r\n\n", {}},
        AcceptedCase{"FourLineEndBytesAfterPost", "\r\n\r\n" + with_host(""), {}, "", true},
        AcceptedCase{"LineFeedsAfterPost", "\n\n" + with_host(""), {}, "", true},
        AcceptedCase{"NoLineEndsAfterPost", with_host(""), {}, "", true}),
    case_name);
// clang-format on

struct RefusedCase {
    const char* name;
    std::string bytes;
    Refusal refusal;
    bool after_post = false;
};

void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }

class HeadParserRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(HeadParserRefuses, GivesTheRefusal) {
    const RefusedCase& c = GetParam();
    const Outcome whole = parse_whole(c.bytes, c.after_post);
    EXPECT_EQ(whole, (Outcome{Status::refused, c.refusal}));
    EXPECT_EQ(parse_byte_by_byte(c.bytes, c.after_post), whole);
}

std::string post_with(std::string_view fields) { return head("POST / HTTP/1.1", "Host: a\r\n" + std::string(fields)); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    BadRequest, HeadParserRefuses,
    testing::Values(
        RefusedCase{"EmptyLineInFront", "\r\n" + with_host(""), Refusal::bad_request},
        RefusedCase{"FiveLineEndBytesAfterPost", "\r\n\r\n\n" + with_host(""), Refusal::bad_request, true},
        RefusedCase{"NoVersion", head("GET /", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"OnlyAMethod", head("GET"), Refusal::bad_request},
        RefusedCase{"TwoBlanks", head("GET  / HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"BlankInTarget", head("GET /a b HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"TrailingBlank", head("GET / HTTP/1.1 ", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"TabForBlank", head("GET\t/ HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"EmptyMethod", head(" / HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"MethodNoToken", head("GE(T / HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"VersionInSmallLetters", head("GET / http/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"VersionWithTwoDigits", head("GET / HTTP/1.10", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"VersionWithoutMinor", head("GET / HTTP/1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"VersionWithLetter", head("GET / HTTP/x.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"VersionWithComma", head("GET / HTTP/1,1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"RelativeTarget", head("GET index.html HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"EmptyScheme", head("GET :80/ HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"ControlInTarget", head("GET /a\x01" "b HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"DeleteInTarget", head("GET /a\x7f HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"EscapeWithoutHexDigits", head("GET /%zz HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"EscapeCutShort", head("GET /a%4 HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"LonePercent", head("GET /a% HTTP/1.1", "Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"BrokenEscapeInAbsolutePath", head("GET http://example.com/%g0 HTTP/1.1", "Host: a\r\n"),
                    Refusal::bad_request},
        RefusedCase{"BadCharacterInUriHost", head("GET http://exa^mple.com/ HTTP/1.1", "Host: a\r\n"),
                    Refusal::bad_request},
        RefusedCase{"BadPortInUri", head("GET http://example.com:8o/ HTTP/1.1", "Host: a\r\n"),
                    Refusal::bad_request},
        RefusedCase{"UnclosedIpLiteralInUri", head("GET http://[::1/ HTTP/1.1", "Host: a\r\n"),
                    Refusal::bad_request},
        RefusedCase{"ConnectWithNamedPort", head("CONNECT example.com:https HTTP/1.1"), Refusal::bad_request},
        RefusedCase{"HeaderWithoutColon", head("GET / HTTP/1.1", "Host example.com\r\n"), Refusal::bad_request},
        RefusedCase{"EmptyHeaderName", with_host(": value\r\n"), Refusal::bad_request},
        RefusedCase{"FoldedHeaderLine", with_host("X-A: b\r\n  c\r\n"), Refusal::bad_request},
        RefusedCase{"BlankBeforeTheFirstHeader", head("GET / HTTP/1.1", " Host: a\r\n"), Refusal::bad_request},
        RefusedCase{"TabInHeaderName", with_host("X\tA: b\r\n"), Refusal::bad_request},
        RefusedCase{"HeaderNameNoToken", with_host("X(A): b\r\n"), Refusal::bad_request},
        RefusedCase{"ControlInHeaderValue", with_host("X-A: a\x01" "b\r\n"), Refusal::bad_request},
        RefusedCase{"DeleteInHeaderValue", with_host("X-A: a\x7f" "b\r\n"), Refusal::bad_request},
        RefusedCase{"CarriageReturnInHeaderValue", with_host("X-A: a\rb\r\n"), Refusal::bad_request},
        RefusedCase{"TwoHosts", with_host("Host: example.com\r\n"), Refusal::bad_request},
        RefusedCase{"ContentLengthNotANumber", post_with("Content-Length: ten\r\n"), Refusal::bad_request},
        RefusedCase{"ContentLengthNegative", post_with("Content-Length: -1\r\n"), Refusal::bad_request},
        RefusedCase{"ContentLengthWithSign", post_with("Content-Length: +1\r\n"), Refusal::bad_request},
        RefusedCase{"ContentLengthEmpty", post_with("Content-Length:\r\n"), Refusal::bad_request},
        RefusedCase{"ContentLengthList", post_with("Content-Length: 5, 5\r\n"), Refusal::bad_request},
        RefusedCase{"ContentLengthWithInnerBlank", post_with("Content-Length: 1 0\r\n"), Refusal::bad_request},
        RefusedCase{"ContentLengthTooLarge", post_with("Content-Length: 9223372036854775808\r\n"),
                    Refusal::bad_request},
        RefusedCase{"ContentLengthsDiffer", post_with("Content-Length: 5\r\nContent-Length: 6\r\n"),
                    Refusal::bad_request},
        RefusedCase{"InvalidContentLengthWithChunked",
                    post_with("Transfer-Encoding: chunked\r\nContent-Length: ten\r\n"), Refusal::bad_request}),
    case_name);
// clang-format on

INSTANTIATE_TEST_SUITE_P(
    HostAndNames, HeadParserRefuses,
    testing::Values(
        RefusedCase{"MissingHost", head("GET / HTTP/1.1"), Refusal::missing_host},
        RefusedCase{"MissingHostOnHttp19", head("GET / HTTP/1.9"), Refusal::missing_host},
        RefusedCase{"AbsoluteUriStillNeedsHost", head("GET http://example.com/ HTTP/1.1"), Refusal::missing_host},
        RefusedCase{"HostNameWithBlankIsNoHost", head("GET / HTTP/1.1", "Host : a\r\n"), Refusal::missing_host},
        RefusedCase{"HostWithBlank", head("GET / HTTP/1.1", "Host: exa mple.com\r\n"), Refusal::malformed_host},
        RefusedCase{"HostWithPath", head("GET / HTTP/1.1", "Host: example.com/a\r\n"), Refusal::malformed_host},
        RefusedCase{"HostWithTab", head("GET / HTTP/1.1", "Host: a\tb\r\n"), Refusal::malformed_host},
        RefusedCase{"HostBeyondAscii", head("GET / HTTP/1.1", "Host: caf\xC3\xA9\r\n"), Refusal::malformed_host},
        RefusedCase{"BlankInHeaderName", with_host("X Y: z\r\n"), Refusal::invalid_header_name},
        RefusedCase{"BlankBeforeColon", with_host("Accept : */*\r\n"), Refusal::invalid_header_name}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    TransferEncodingAndVersion, HeadParserRefuses,
    testing::Values(
        RefusedCase{"Gzip", post_with("Transfer-Encoding: gzip\r\n"), Refusal::unsupported_transfer_encoding},
        RefusedCase{"GzipThenChunked", post_with("Transfer-Encoding: gzip, chunked\r\n"),
                    Refusal::unsupported_transfer_encoding},
        RefusedCase{"ChunkedThenGzip", post_with("Transfer-Encoding: chunked, gzip\r\n"),
                    Refusal::unsupported_transfer_encoding},
        RefusedCase{"TwoChunkedHeaders", post_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
                    Refusal::unsupported_transfer_encoding},
        RefusedCase{"EmptyTransferEncoding", post_with("Transfer-Encoding:\r\n"),
                    Refusal::unsupported_transfer_encoding},
        RefusedCase{"Http20", head("GET / HTTP/2.0", "Host: a\r\n"), Refusal::unsupported_version},
        RefusedCase{"Http09", head("GET / HTTP/0.9", "Host: a\r\n"), Refusal::unsupported_version},
        RefusedCase{"Http30", head("GET / HTTP/3.0", "Host: a\r\n"), Refusal::unsupported_version},
        RefusedCase{"PrefaceWithAHeader", head("PRI * HTTP/2.0", "Host: a\r\n"), Refusal::unsupported_version},
        RefusedCase{"PrefaceWithAPath", head("PRI / HTTP/2.0"), Refusal::unsupported_version},
        RefusedCase{"PrefaceInSmallLetters", head("pri * HTTP/2.0"), Refusal::unsupported_version}),
    case_name);

// Where two faults meet, the earlier check answers: the grammar, the version,
// the hosts and field names, then the transfer encoding and the length.
INSTANTIATE_TEST_SUITE_P(
    CheckOrder, HeadParserRefuses,
    testing::Values(
        RefusedCase{"GrammarBeforeVersion", head("GET / HTTP/2.0", "bad line\r\n"), Refusal::bad_request},
        RefusedCase{"VersionBeforeMissingHost", head("GET / HTTP/2.0"), Refusal::unsupported_version},
        RefusedCase{"VersionBeforeTwoHosts", head("GET / HTTP/2.0", "Host: a\r\nHost: b\r\n"),
                    Refusal::unsupported_version},
        RefusedCase{"VersionBeforeHeaderName", head("GET / HTTP/2.0", "Host: a\r\nX Y: z\r\n"),
                    Refusal::unsupported_version},
        RefusedCase{"VersionBeforeTransferEncoding", head("POST / HTTP/2.0", "Host: a\r\nTransfer-Encoding: gzip\r\n"),
                    Refusal::unsupported_version},
        RefusedCase{"VersionBeforeContentLength", head("POST / HTTP/3.0", "Host: a\r\nContent-Length: ten\r\n"),
                    Refusal::unsupported_version},
        RefusedCase{"MissingHostBeforeHeaderName", head("GET / HTTP/1.1", "X Y: z\r\n"), Refusal::missing_host},
        RefusedCase{"MissingHostBeforeTransferEncoding", head("POST / HTTP/1.1", "Transfer-Encoding: gzip\r\n"),
                    Refusal::missing_host},
        RefusedCase{"MissingHostBeforeContentLength", head("POST / HTTP/1.1", "Content-Length: ten\r\n"),
                    Refusal::missing_host},
        RefusedCase{"MissingHostBeforeExpectation", head("GET / HTTP/1.1", "Expect: something\r\n"),
                    Refusal::missing_host},
        RefusedCase{"MalformedHostBeforeHeaderName", head("GET / HTTP/1.1", "Host: a b\r\nX Y: z\r\n"),
                    Refusal::malformed_host},
        RefusedCase{"MalformedHostBeforeTransferEncoding",
                    head("POST / HTTP/1.1", "Host: a/b\r\nTransfer-Encoding: gzip\r\n"), Refusal::malformed_host},
        RefusedCase{"TwoHostsBeforeHeaderName", with_host("Host: b\r\nX Y: z\r\n"), Refusal::bad_request},
        RefusedCase{"HeaderNameBeforeTransferEncoding", post_with("X Y: z\r\nTransfer-Encoding: gzip\r\n"),
                    Refusal::invalid_header_name},
        RefusedCase{"HeaderNameBeforeContentLength", post_with("X Y: z\r\nContent-Length: ten\r\n"),
                    Refusal::invalid_header_name},
        RefusedCase{"TransferEncodingBeforeContentLength",
                    post_with("Content-Length: ten\r\nTransfer-Encoding: gzip\r\n"),
                    Refusal::unsupported_transfer_encoding}),
    case_name);

// A head of `size` bytes: a request line, a Host header and one field padded to fit.
std::string head_of_size(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(HeadParserLimit, TakesAHeadOfExactlyTheLimit) {
    const std::string bytes = head_of_size(max_head_bytes);
    const Outcome outcome = parse_whole(bytes, false);
    EXPECT_EQ(outcome.status, Status::complete);
    EXPECT_EQ(outcome.head_length, max_head_bytes);
    // What follows the head does not count.
    EXPECT_EQ(parse_whole(bytes + "next", false), outcome);
}

TEST(HeadParserLimit, RefusesOnceTheLimitIsReachedWithoutTheHeadsEnd) {
    const std::string bytes = head_of_size(max_head_bytes + 1);
    HeadParser parser;
    parser.reset(false);
    EXPECT_EQ(parser.parse(std::string_view(bytes).substr(0, max_head_bytes - 1)), Status::incomplete);
    EXPECT_EQ(parser.parse(std::string_view(bytes).substr(0, max_head_bytes)), Status::refused);
    EXPECT_EQ(parser.refusal(), Refusal::head_too_large);
    EXPECT_EQ(parse_whole(bytes, false), (Outcome{Status::refused, Refusal::head_too_large}));
}

TEST(HeadParserLimit, CountsTheWholeBlockNotOneLine) {
    std::string bytes = "GET / HTTP/1.1\r\nHost: a\r\n";
    while (bytes.size() <= max_head_bytes) bytes += "X-A: b\r\n";
    bytes += "\r\n";
    EXPECT_EQ(parse_whole(bytes, false), (Outcome{Status::refused, Refusal::head_too_large}));
}

struct PendingCase {
    const char* name;
    std::string bytes;
    bool after_post;
    bool has_request_bytes;
};

void PrintTo(const PendingCase& row, std::ostream* out) { *out << row.name; }

class HeadParserPending : public testing::TestWithParam<PendingCase> {};

// Whether input that ends after these bytes cuts a request off.
TEST_P(HeadParserPending, TellsRequestBytesFromTolerated) {
    const PendingCase& c = GetParam();
    HeadParser parser;
    parser.reset(c.after_post);
    ASSERT_EQ(parser.parse(c.bytes), Status::incomplete);
    EXPECT_EQ(parser.has_request_bytes(c.bytes), c.has_request_bytes);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Input, HeadParserPending,
    testing::Values(PendingCase{"Nothing", "", false, false},
                    PendingCase{"NothingAfterPost", "", true, false},
                    PendingCase{"OneLineEndAfterPost", "\r\n", true, false},
                    PendingCase{"ALineFeedAfterPost", "\n", true, false},
                    PendingCase{"FourLineEndBytesAfterPost", "\r\n\r\n", true, false},
                    PendingCase{"AFifthLineEndByteAfterPost", "\r\n\r\n\r", true, true},
                    PendingCase{"RequestAfterLineEnds", "\r\nG", true, true},
                    PendingCase{"PartOfARequestLine", "GET / HT", false, true},
                    PendingCase{"PartOfAHead", "GET / HTTP/1.1\r\nHost: a\r\n", false, true}),
    case_name);
// clang-format on

}  // namespace
}  // namespace vorn::http
