/*
 * Builds the HTTP requests that the server tests send and the answers they expect, and runs them
 * over a Client. An Exchange pairs one request with one answer and with how the connection must
 * end: it stays open for another request, closes at once, or lingers, which means the answer and
 * the end of the server's sending side come at once while the full close waits for a pause. A
 * Pipeline sends several requests in one write and expects their answers joined. Expected answers
 * hold "<date>" where the server's Date value goes, which is what mask_dates leaves in the
 * received text.
 */
#include "exchanges.hpp"

#include <chrono>
#include <cstdio>

namespace vorn::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A close "at once" comes before this; a close after the 500 ms pause comes
// neither before the first nor after the second of these.
constexpr auto at_once = 300ms;
constexpr auto pause_at_least = 400ms;

// The 404 answer with the compact body and no Connection field, as a connection that stays open
// gets it.
std::string compact_answer() { return not_found(compact_body); }
// The status text is also the body.
std::string bad_request() { return refusal("400 Bad Request", "400 Bad Request"); }

// A chunked POST whose body is one chunk of `size` bytes.
std::string post_chunked(std::size_t size) {
    // Twenty bytes hold the hex digits of any size_t plus the line end and the terminating zero; a
    // size of 5000 gives "1388\r\n".
    char size_line[20];
    std::snprintf(size_line, sizeof size_line, "%zX\r\n", size);
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_line) +
           std::string(size, 'c') + "\r\n0\r\n\r\n";
}

// An answer to HEAD carries no body and no Content-Length, so read_answer ends it at its blank
// line.
constexpr std::string_view head_answer = "HTTP/1.1 404 Not Found\r\nDate: <date>\r\n\r\n";

// Forty requests, every other one for the indented body: more answers
// than one write of the server holds.
Pipeline forty_requests() {
    // Starts with no requests and no answers; false means the connection must still be open after
    // the last answer.
    Pipeline pipeline{"FortyRequests", "", "", false};
    for (int i = 0; i < 40; ++i) {
        // Even indices ask for "/" and get the compact body, odd ones ask for "/?pretty" and get
        // the indented one, twenty of each.
        pipeline.requests += get(i % 2 == 0 ? "/" : "/?pretty");
        pipeline.answers += i % 2 == 0 ? compact_answer() : not_found(indented_body);
    }
    return pipeline;
}

}  // namespace

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// The head is exactly `size` bytes, with the Padding field filling the gap. The start is 34 bytes
// and the end 4, so a size of 100 gives 62 'p' characters; `size` must be at least 38 for the
// unsigned subtraction to hold.
std::string head_of_size(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nPadding: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// A refusal has no Date and no Content-Length, so its body ends only where the connection ends,
// and it is read until the close.
std::string refusal(std::string_view status_line, std::string_view body) {
    return "HTTP/1.1 " + std::string(status_line) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
}

// One text serves as both status line and body, such as "400 Bad Request: missing required Host
// header".
std::string refusal_with_text(std::string_view status_and_text) { return refusal(status_and_text, status_and_text); }

std::string post_with_body(std::size_t size) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'b');
}

// Content-Length comes from the body's size; a Connection field is added only when `connection` is
// not empty.
std::string not_found(std::string_view body, std::string_view connection, std::string_view version) {
    std::string answer = std::string(version) + " 404 Not Found\r\nContent-Type: application/json\r\nDate: <date>\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!connection.empty()) answer += "Connection: " + std::string(connection) + "\r\n";
    return answer + "\r\n" + std::string(body);
}

// GoogleTest prints a parameter through PrintTo, so test names and failures show the exchange's or
// pipeline's name rather than its bytes.
void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }
void PrintTo(const Pipeline& pipeline, std::ostream* out) { *out << pipeline.name; }

// clang-format off
std::vector<Exchange> answer_exchanges() {
    // The fields after the answer are the text sent before the next request and whether this
    // client ends its input after the request; PostWithABody, for one, sends "\r\n" ahead of the
    // next GET, which must still get the compact answer.
    const std::string compact = compact_answer();
    const std::string body_of_5000(5000, 'b');
    // With a 4096-byte body OPTIONS * stays open, while 5000 bytes draw an answer with Connection:
    // close that lingers; sending only the first 4096 of the 5000 shows that the answer does not
    // wait for the rest.
    const std::string body_of_4096(4096, 'b');
    return {
        Exchange{"GetRoot", get("/"), compact, After::stays_open},
        Exchange{"PrettyAlone", get("/?pretty"), not_found(indented_body), After::stays_open},
        Exchange{"PrettyZero", get("/?pretty=0"), not_found(indented_body), After::stays_open},
        Exchange{"PrettyInALaterPiece", get("/x?a=1&pretty="), not_found(indented_body), After::stays_open},
        Exchange{"PrettyWithAnEscapedLetter", get("/?pr%65tty"), not_found(indented_body), After::stays_open},
        Exchange{"CapitalPretty", get("/?Pretty"), compact, After::stays_open},
        Exchange{"PrettyWithSemicolon", get("/?pretty;"), compact, After::stays_open},
        Exchange{"PrettyAfterSemicolon", get("/?a;pretty"), compact, After::stays_open},
        Exchange{"PrettyWithBrokenEscape", get("/?pretty=%zz"), compact, After::stays_open},
        Exchange{"Head", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\nDate: <date>\r\n\r\n",
                 After::stays_open},
        Exchange{"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", After::stays_open},
        Exchange{"OptionsStarWithA4096ByteBody",
                 "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + body_of_4096,
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", After::stays_open},
        Exchange{"OptionsWithAPath", "OPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n", compact, After::stays_open},
        Exchange{"LowercaseOptionsStar", "options * HTTP/1.1\r\nHost: x\r\n\r\n", compact, After::stays_open},
        Exchange{"GetStar", get("*"), compact, After::stays_open},
        Exchange{"EscapedSlash", get("/a%2Fb"), compact, After::stays_open},
        Exchange{"EscapedCapital", get("/%41"), compact, After::stays_open},
        Exchange{"AbsoluteTarget", get("http://x/y"), compact, After::stays_open},
        Exchange{"ConnectWithoutHost", "CONNECT x:80 HTTP/1.1\r\n\r\n", compact, After::stays_open},
        Exchange{"Version1Point9", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", compact, After::stays_open},
        Exchange{"ContinueWithoutBody", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", compact,
                 After::stays_open},
        Exchange{"HeadAtTheLimit", head_of_size(head_limit), compact, After::stays_open},
        Exchange{"Http10", "GET / HTTP/1.0\r\n\r\n", not_found(compact_body, {}, "HTTP/1.0"), After::closes_at_once},
        Exchange{"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
                 not_found(compact_body, "keep-alive", "HTTP/1.0"), After::stays_open},
        Exchange{"Http11Close", "GET /?pretty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 not_found(indented_body, "close"), After::closes_at_once},
        Exchange{"PostWithABody", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", compact,
                 After::stays_open, "\r\n"},
        Exchange{"ChunkedBody",
                 "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", compact,
                 After::stays_open, "\r\n\r\n"},
        Exchange{"ChunkSizesWithLeadingZeros",
                 "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000005\r\nhello\r\n"
                 "00000000000000000\r\n\r\n",
                 compact, After::stays_open},
        Exchange{"MalformedChunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                 not_found(compact_body, "close"), After::lingers},
        Exchange{"LargeBodyAnnouncedNotSent",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(unread_body_limit + 1) + "\r\n\r\n",
                 not_found(compact_body, "close"), After::lingers},
        Exchange{"BodyAtTheUnreadLimitAnnouncedNotSent",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(unread_body_limit) + "\r\n\r\n",
                 not_found(compact_body, "close"), After::lingers},
        Exchange{"LargeBodyOnHttp10KeepAlive",
                 "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n",
                 not_found(compact_body, "close", "HTTP/1.0"), After::lingers},
        Exchange{"BodyJustUnderTheUnreadLimit", post_with_body(unread_body_limit - 1), compact, After::stays_open},
        Exchange{"BodyAtTheUnreadLimit", post_with_body(unread_body_limit), not_found(compact_body, "close"),
                 After::lingers},
        Exchange{"ChunkedBodyAtTheUnreadLimit", post_chunked(unread_body_limit), compact, After::stays_open},
        Exchange{"ChunkedBodyOverTheUnreadLimit", post_chunked(unread_body_limit + 1), not_found(compact_body, "close"),
                 After::lingers},
        Exchange{"CloseWithABodyNotSent",
                 "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n",
                 not_found(compact_body, "close"), After::lingers},
        Exchange{"LineEndsAfterAPostThenTheEndOfInput",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb\r\n\r\n", compact, After::closes_at_once,
                 {}, true},
        Exchange{"ContinueWithABody",
                 "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n0123456789",
                 not_found(compact_body, "close"), After::lingers},
        Exchange{"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", not_found(compact_body, "close"),
                 After::lingers},
        Exchange{"GzipOnHttp10", "GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
                 not_found(compact_body, {}, "HTTP/1.0"), After::closes_at_once},
        Exchange{"OptionsStarWithA5000ByteBody",
                 "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body_of_5000,
                 std::string(options_with_close), After::lingers},
        // Answered once the part of the body that the server reads is in.
        Exchange{"OptionsStarWithThe4096BytesItReadsOfA5000ByteBody",
                 "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body_of_4096,
                 std::string(options_with_close), After::lingers},
        Exchange{"OptionsStarWithA5000ByteChunkedBody",
                 "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + body_of_5000 +
                     "\r\n0\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n",
                 After::lingers}};
}

std::vector<Exchange> refusal_exchanges() {
    // Qualified with the namespace because the local variable of the same name hides the helper.
    const std::string bad_request = testing::bad_request();
    return {
        Exchange{"HeadOverTheLimit", head_of_size(head_limit + 1),
                 refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"),
                 After::lingers},
        Exchange{"GzipTransferEncoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                 refusal("501 Not Implemented", "Unsupported transfer encoding"), After::lingers},
        Exchange{"TwoTransferEncodings",
                 "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                 refusal("501 Not Implemented", "Unsupported transfer encoding"), After::lingers},
        Exchange{"Version2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
                 refusal_with_text("505 HTTP Version Not Supported: unsupported protocol version"),
                 After::lingers},
        Exchange{"MissingHost", "GET / HTTP/1.1\r\n\r\n",
                 refusal_with_text("400 Bad Request: missing required Host header"), After::lingers},
        Exchange{"AbsoluteTargetWithoutHost", "GET http://x/ HTTP/1.1\r\n\r\n",
                 refusal_with_text("400 Bad Request: missing required Host header"), After::lingers},
        Exchange{"MalformedHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                 refusal_with_text("400 Bad Request: malformed Host header"), After::lingers},
        Exchange{"BlankBeforeTheColon", "GET / HTTP/1.1\r\nHost: x\r\nAccept : */*\r\n\r\n",
                 refusal_with_text("400 Bad Request: invalid header name"), After::lingers},
        Exchange{"BrokenTargetEscape", "GET /%zz HTTP/1.0\r\n\r\n", bad_request, After::lingers},
        Exchange{"ShortTargetEscape", get("/%4"), bad_request, After::lingers},
        Exchange{"BadRequestLine", "GET /\r\nHost: x\r\n\r\n", bad_request, After::lingers},
        Exchange{"TwoHosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", bad_request, After::lingers},
        Exchange{"ContentLengthNotANumber", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n", bad_request,
                 After::lingers},
        Exchange{"TwoContentLengths",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", bad_request,
                 After::lingers},
        Exchange{"HeadCutOffByTheEndOfInput", "GET / HTTP/1.1\r\nHost: x\r\n", bad_request, After::closes_at_once, {},
                 true},
        Exchange{"UnmetExpectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
                 "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                 After::closes_at_once},
        Exchange{"NothingSent", "", "", After::closes_at_once, {}, true}};
}

// Each pipeline's requests go out in one send; the ones marked true end with the server closing,
// and requests after the one that ends the connection get no answer.
std::vector<Pipeline> pipelines() {
    const std::string compact = compact_answer();
    // Qualified with the namespace because the local variable of the same name hides the helper.
    const std::string bad_request = testing::bad_request();
    return {
        Pipeline{"ThreeRequests", get("/") + "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + get("/?pretty"),
                 compact + std::string(head_answer) + not_found(indented_body), false},
        Pipeline{"NothingAfterAClose",
                 get("/") + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + get("/?pretty"),
                 compact + not_found(compact_body, "close"), true},
        Pipeline{"PostBodyThenLineEnds",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789\r\n\r\n" + get("/?pretty"),
                 compact + not_found(indented_body), false},
        Pipeline{"LineEndsAfterAGet", get("/") + "\r\n" + get("/"), compact + bad_request, true},
        // The first request fills one whole 16 KiB read of the server.
        Pipeline{"AfterARequestOf16KiB", head_of_size(16 * 1024) + get("/?pretty"),
                 compact + not_found(indented_body), false},
        Pipeline{"TheHeadLimitStartsAfreshForEachRequest", get("/") + head_of_size(head_limit),
                 compact + compact, false},
        Pipeline{"ChunkedBodyOverridesContentLength",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n0\r\n\r\n" +
                     get("/?pretty"),
                 compact + not_found(indented_body), false},
        forty_requests()};
}
// clang-format on

void expect_exchange(const Endpoint& endpoint, const Exchange& exchange) {
    // The Client constructor adds a test failure when the connect fails.
    Client client(endpoint);
    client.send(exchange.request);
    // Ending this side's input lets the server see the end of the request stream.
    if (exchange.ends_input) client.shut_down_sending();
    // Timing starts once the request is sent, so both close times below count from here.
    const auto sent = Clock::now();
    if (exchange.after == After::stays_open) {
        EXPECT_EQ(mask_dates(client.read_answer()), exchange.answer);
        // A second request on the same connection shows it is still usable, with any before_next
        // bytes ahead of it.
        client.send(exchange.before_next + get("/"));
        EXPECT_EQ(mask_dates(client.read_answer()), compact_answer()) << "the next request on the connection";
        EXPECT_FALSE(client.closed());
        return;
    }
    // Reads at most pause_at_most; the read ends when the server's sending side ends.
    EXPECT_EQ(mask_dates(client.read_until_closed(pause_at_most)), exchange.answer);
    EXPECT_TRUE(client.closed());
    // The time until the end of the server's sending side.
    const auto sending_ended = Clock::now() - sent;
    // Then waits for the full close, which wait_hang_up tells apart from the end of sending.
    EXPECT_TRUE(client.wait_hang_up(pause_at_most));
    const auto closed = Clock::now() - sent;
    // Closing at once means the full close comes within 300 ms; lingering means the end of sending
    // comes within 300 ms but the full close no sooner than 400 ms.
    if (exchange.after == After::closes_at_once) {
        EXPECT_LT(closed, at_once);
    } else {
        EXPECT_LT(sending_ended, at_once) << "the answer and the end of the server's sending side come at once";
        EXPECT_GE(closed, pause_at_least);
    }
}

// All requests go in one send. When the pipeline closes, reading runs until the close; otherwise
// it stops after 300 ms with no bytes, so every answer must arrive without a longer gap.
void expect_pipeline(const Endpoint& endpoint, const Pipeline& pipeline) {
    Client client(endpoint);
    client.send(pipeline.requests);
    if (pipeline.closes) {
        EXPECT_EQ(mask_dates(client.read_until_closed()), pipeline.answers);
        EXPECT_TRUE(client.closed());
    } else {
        EXPECT_EQ(mask_dates(client.read()), pipeline.answers);
        EXPECT_FALSE(client.closed());
    }
}

}  // namespace vorn::testing
