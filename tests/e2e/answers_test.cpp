// What the real binary answers on its socket, byte for byte, and whether it
// keeps the connection open, closes it at once or closes it after a pause.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "vorn_process.hpp"

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view compact_body = "{\"message\":\"Not Found\"}\n";
constexpr std::string_view indented_body = "{\n  \"message\": \"Not Found\"\n}\n";
static_assert(compact_body.size() == 24 && indented_body.size() == 29);

// The longest request line and header block the server reads.
constexpr std::size_t head_limit = 1'048'576 + 4'096;
// Of a body the server has not read, less than this lets the connection stay open.
constexpr std::size_t unread_body_limit = 262'144;

// A close "at once" comes before this; a close after the 500 ms pause comes
// neither before the first nor after the second of these.
constexpr auto at_once = 300ms;
constexpr auto pause_at_least = 400ms;
constexpr auto pause_at_most = 2s;

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// A GET head of exactly `size` bytes, made up by one long field.
std::string head_of_size(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nPadding: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// The not-found answer with the JSON body, and the "Connection" field the
// server adds, if any.
std::string not_found(std::string_view body, std::string_view connection = {}, std::string_view version = "HTTP/1.1") {
    std::string answer = std::string(version) + " 404 Not Found\r\nContent-Type: application/json\r\nDate: <date>\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!connection.empty()) answer += "Connection: " + std::string(connection) + "\r\n";
    return answer + "\r\n" + std::string(body);
}

std::string refusal(std::string_view status_line, std::string_view body) {
    return "HTTP/1.1 " + std::string(status_line) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A refusal whose body repeats its status line: "<status> <reason>: <text>".
std::string refusal_with_text(std::string_view status_and_text) { return refusal(status_and_text, status_and_text); }

const std::string compact = not_found(compact_body);
const std::string bad_request = refusal("400 Bad Request", "400 Bad Request");
// The answer to OPTIONS * with a body longer than the server reads.
const std::string options_with_close =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";

// One vorn for a whole suite; its orderly stop at the end also shows that
// no request wrote anything on standard output or standard error.
class ServedByOneVorn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::unlink(socket_path);
        vorn_ = std::make_unique<VornProcess>();
    }

    static void TearDownTestSuite() {
        vorn_->signal(SIGTERM);
        EXPECT_EQ(vorn_->wait_exit(), 0);
        EXPECT_EQ(vorn_->output(), "");
        EXPECT_EQ(vorn_->error(), "");
        EXPECT_FALSE(path_exists(socket_path));
        vorn_.reset();
    }

    static inline std::unique_ptr<VornProcess> vorn_;
};

// What becomes of the connection after the answer. A connection that
// lingers ends its sending side with the answer and closes once the client
// ends its input, or after the linger time: these clients never end theirs.
enum class After { stays_open, closes_at_once, lingers };

struct Exchange {
    const char* name;
    std::string request;
    std::string answer;  // with "<date>" for each Date value
    After after;
    std::string before_next = {};  // bytes sent in front of the next request on a connection that stays open
    bool ends_input = false;       // the client ends its sending side after the request
};

// Sends the request on a fresh connection and checks the whole answer and
// what becomes of the connection.
void expect_exchange(const Exchange& exchange) {
    Client client;
    client.send(exchange.request);
    if (exchange.ends_input) client.shut_down_sending();
    const auto sent = Clock::now();
    if (exchange.after == After::stays_open) {
        EXPECT_EQ(mask_dates(client.read_answer()), exchange.answer);
        client.send(exchange.before_next + get("/"));
        EXPECT_EQ(mask_dates(client.read_answer()), compact) << "the next request on the connection";
        EXPECT_FALSE(client.closed());
        return;
    }
    EXPECT_EQ(mask_dates(client.read_until_closed(pause_at_most)), exchange.answer);
    EXPECT_TRUE(client.closed());
    const auto sending_ended = Clock::now() - sent;
    EXPECT_TRUE(client.wait_hang_up(pause_at_most));
    const auto closed = Clock::now() - sent;
    if (exchange.after == After::closes_at_once) {
        EXPECT_LT(closed, at_once);
    } else {
        EXPECT_LT(sending_ended, at_once) << "the answer and the end of the server's sending side come at once";
        EXPECT_GE(closed, pause_at_least);
    }
}

// Each case shows as its name, in test names and in failure messages.
template <typename Case>
void print_case(const Case& test_case, std::ostream* out) {
    *out << test_case.name;
}
void PrintTo(const Exchange& exchange, std::ostream* out) { print_case(exchange, out); }

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& test_case) {
    return test_case.param.name;
}

class Answers : public ServedByOneVorn, public ::testing::WithParamInterface<Exchange> {};

TEST_P(Answers, Exchange) { expect_exchange(GetParam()); }

const std::string body_of_5000(5000, 'b');
const std::string body_of_4096(4096, 'b');
std::string post_with_body(std::size_t size) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'b');
}

// A chunked POST whose body is one chunk of `size` bytes.
std::string post_chunked(std::size_t size) {
    char size_line[20];
    std::snprintf(size_line, sizeof size_line, "%zX\r\n", size);
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_line) +
           std::string(size, 'c') + "\r\n0\r\n\r\n";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    ::testing::Values(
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
                 options_with_close,
                 After::lingers},
        // Answered once the part of the body that the server reads is in.
        Exchange{"OptionsStarWithThe4096BytesItReadsOfA5000ByteBody",
                 "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body_of_4096,
                 options_with_close, After::lingers},
        Exchange{"OptionsStarWithA5000ByteChunkedBody",
                 "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + body_of_5000 +
                     "\r\n0\r\n\r\n",
                 options_with_close,
                 After::lingers}),
    case_name<Exchange>);
// clang-format on

class Refusals : public ServedByOneVorn, public ::testing::WithParamInterface<Exchange> {};

TEST_P(Refusals, Exchange) { expect_exchange(GetParam()); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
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
        Exchange{"NothingSent", "", "", After::closes_at_once, {}, true}),
    case_name<Exchange>);
// clang-format on

// A request answered before the client has sent all of it, as a client
// that writes the whole request before it reads would find: the rest is sent
// once the answer has begun to arrive.
struct StillSending {
    const char* name;
    std::string first;  // enough for the answer
    std::string rest;
    std::string answer;
};

void PrintTo(const StillSending& sending, std::ostream* out) { print_case(sending, out); }

class AnswersToClientsStillSending : public ServedByOneVorn, public ::testing::WithParamInterface<StillSending> {};

// The server reads and drops what comes after its last answer before it
// closes, so that the client's writes succeed and the close is no reset.
TEST_P(AnswersToClientsStillSending, TheRestIsTakenAndTheWholeAnswerRead) {
    const StillSending& sending = GetParam();
    Client client;
    client.send(sending.first);
    std::string received = client.read_answer();
    EXPECT_FALSE(received.empty()) << "no answer before the rest";
    EXPECT_TRUE(client.try_send(sending.rest)) << "the rest: " << std::strerror(errno);
    received += client.read_until_closed(pause_at_most);
    EXPECT_EQ(mask_dates(received), sending.answer);
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(client.wait_hang_up(pause_at_most));
    EXPECT_FALSE(client.reset());
}

// A POST head that announces `size` bytes of body, and the first 10,000 of them.
std::string post_start(std::string_view fields, std::size_t size) {
    return "POST / HTTP/1.1\r\n" + std::string(fields) + "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(10'000, 'b');
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswersToClientsStillSending,
    ::testing::Values(
        StillSending{"PostOf300000Bytes", post_start("Host: x\r\n", 300'000), std::string(290'000, 'b'),
                     not_found(compact_body, "close")},
        StillSending{"PostWithCloseAndA100kBBody", post_start("Host: x\r\nConnection: close\r\n", 100'000),
                     std::string(90'000, 'b'), not_found(compact_body, "close")},
        StillSending{"RefusalWithA100kBBody", post_start("", 100'000), std::string(90'000, 'b'),
                     refusal_with_text("400 Bad Request: missing required Host header")},
        StillSending{"HeadOverTheLimit", head_of_size(head_limit + 1), std::string(100'000, 'p') + "\r\n\r\n",
                     refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        StillSending{"OptionsStarWithA5000ByteBody",
                     "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body_of_4096,
                     std::string(5000 - 4096, 'b'), options_with_close}),
    case_name<StillSending>);

// Requests sent in one write, and the answers they get, in order.
struct Pipeline {
    const char* name;
    std::string requests;
    std::string answers;
    bool closes;
};

void PrintTo(const Pipeline& pipeline, std::ostream* out) { print_case(pipeline, out); }

class Pipelining : public ServedByOneVorn, public ::testing::WithParamInterface<Pipeline> {};

TEST_P(Pipelining, AnswersInOrder) {
    const Pipeline& pipeline = GetParam();
    Client client;
    client.send(pipeline.requests);
    if (pipeline.closes) {
        EXPECT_EQ(mask_dates(client.read_until_closed()), pipeline.answers);
        EXPECT_TRUE(client.closed());
    } else {
        EXPECT_EQ(mask_dates(client.read()), pipeline.answers);
        EXPECT_FALSE(client.closed());
    }
}

const std::string head_answer = "HTTP/1.1 404 Not Found\r\nDate: <date>\r\n\r\n";

// Forty requests, every other one for the indented body: more answers
// than one write of the server holds.
Pipeline forty_requests() {
    Pipeline pipeline{"FortyRequests", "", "", false};
    for (int i = 0; i < 40; ++i) {
        pipeline.requests += get(i % 2 == 0 ? "/" : "/?pretty");
        pipeline.answers += i % 2 == 0 ? compact : not_found(indented_body);
    }
    return pipeline;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Pipelining,
    ::testing::Values(
        Pipeline{"ThreeRequests", get("/") + "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + get("/?pretty"),
                 compact + head_answer + not_found(indented_body), false},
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
        forty_requests()),
    case_name<Pipeline>);
// clang-format on

class PipeliningTogether : public ServedByOneVorn {};

// Every answer is there for the first receive: none waits for anything.
TEST_F(PipeliningTogether, AnswersToOneWriteComeInOneReceive) {
    Client client;
    client.send(get("/") + "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + get("/?pretty"));
    EXPECT_EQ(mask_dates(client.receive_once()),
              compact + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n" + not_found(indented_body));
}

class PipeliningWithTheNextRequestUnfinished : public ServedByOneVorn {};

TEST_F(PipeliningWithTheNextRequestUnfinished, TheAnswerBeforeItIsNotHeldBack) {
    Client client;
    client.send(get("/") + "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
    EXPECT_EQ(mask_dates(client.read_answer()), compact) << "while the body is awaited";
    client.send("cd" + get("/") + "GET /?pre");
    EXPECT_EQ(mask_dates(client.read_answer()), compact);
    EXPECT_EQ(mask_dates(client.read_answer()), compact) << "while the head is awaited";
    client.send("tty HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_dates(client.read_answer()), not_found(indented_body));
    EXPECT_FALSE(client.closed());
}

class AnswersToClientsThatLeave : public ServedByOneVorn {};

TEST_F(AnswersToClientsThatLeave, TheServerGoesOnQuietly) {
    for (const std::string& request :
         {get("/"), post_with_body(unread_body_limit), std::string("GET / HTTP/1.1\r\n")}) {
        Client leaving;
        leaving.send(request);
    }
    Client staying;
    staying.send(get("/"));
    EXPECT_EQ(mask_dates(staying.read_answer()), compact);
}

class AnswersToAHeadInPieces : public ServedByOneVorn {};

TEST_F(AnswersToAHeadInPieces, TheWholeHeadIsAnsweredOnce) {
    Client client;
    for (const std::string_view piece : {"GE", "T /?pre", "tty HTTP/1.1\r", "\nHost: x\r\n\r", "\n"}) {
        client.send(piece);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(mask_dates(client.read()), not_found(indented_body));
    EXPECT_FALSE(client.closed());
}

// Each test stops a vorn of its own.
class AnswersDuringTheStop : public ::testing::Test {
protected:
    void SetUp() override { ::unlink(socket_path); }
};

TEST_F(AnswersDuringTheStop, ARequestWhoseBodyIsStillComingGetsTheLastAnswer) {
    VornProcess vorn;
    Client client;
    // An answer first shows that serving has begun.
    client.send(get("/"));
    EXPECT_EQ(mask_dates(client.read_answer()), compact);
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
    std::this_thread::sleep_for(50ms);
    vorn.signal(SIGTERM);
    // The stop has begun once the socket file is gone.
    EXPECT_TRUE(wait_until_gone(socket_path));
    client.send("56789");
    EXPECT_EQ(mask_dates(client.read_until_closed()), not_found(compact_body, "close"));
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
}

TEST_F(AnswersDuringTheStop, AnAnnouncedBodyThatNeverComesDoesNotHoldTheStop) {
    VornProcess vorn;
    Client client;
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(unread_body_limit) + "\r\n\r\n");
    EXPECT_EQ(mask_dates(client.read_answer()), not_found(compact_body, "close"));
    vorn.signal(SIGTERM);
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
}

class Curl : public ServedByOneVorn {};

TEST_F(Curl, GetsTheCompactAnswer) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    FILE* curl = ::popen("curl --silent --include --unix-socket /tmp/quorlet.sock http://localhost/", "r");
    ASSERT_NE(curl, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, curl)) > 0;) output.append(buffer, n);
    const int status = ::pclose(curl);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "curl status " << status;
    EXPECT_EQ(mask_dates(output), compact);
}

}  // namespace
}  // namespace vorn::testing
