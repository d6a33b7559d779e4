// The rules of one exchange, by tables: what is read of a body before the
// answer, how the answer is framed and what becomes of the connection.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "http/connection_rules.hpp"
#include "http/request_parser.hpp"

namespace vorn::http {
namespace {

// Each request variant sets only the fields it names and leaves the rest at the defaults of
// RequestTraits.
constexpr RequestTraits http_1_1{};
constexpr RequestTraits http_1_1_close{.wants_close = true};
// HTTP/1.0 is given by two separate fields: one is set and at_least_1_1 is cleared.
constexpr RequestTraits http_1_0{.http_1_0 = true, .at_least_1_1 = false};
constexpr RequestTraits http_1_0_keep_alive{.http_1_0 = true, .at_least_1_1 = false, .wants_keep_alive = true};
constexpr RequestTraits preface{.http2_preface = true};
constexpr RequestTraits continue_expected{.expects_continue = true};
constexpr RequestTraits head_request{.head_method = true};

// json_answer carries a body. head_answer sets no flag, like an answer to HEAD.
constexpr AnswerTraits json_answer{.has_body = true};
constexpr AnswerTraits head_answer{};
// The server's own answers that set "Connection" themselves (417, OPTIONS with too long a body).
constexpr AnswerTraits closing_answer{.sets_connection = true, .sets_content_length = true};

// The default BodyProgress stands for a request without a body.
constexpr BodyProgress no_body{};
// left counts body bytes not yet read, and dropped counts bytes already read and discarded. The
// body counts as ended exactly when left is 0, and the last flag stays false.
BodyProgress length_body(std::uint64_t left, std::uint64_t dropped = 0) {
    return BodyProgress{BodyFraming::length, left, dropped, left == 0, false};
}
// left is always 0 here, since a chunked body's length is not known ahead of time. Whether the
// terminator was reached is given by ended.
BodyProgress chunked_body(std::uint64_t dropped, bool ended) {
    return BodyProgress{BodyFraming::chunked, 0, dropped, ended, false};
}
// A chunked body that neither ended nor is fine: 3 bytes dropped and the last flag set. The table
// uses it for a malformed or cut-off body.
BodyProgress failed_body() { return BodyProgress{BodyFraming::chunked, 0, 3, false, true}; }

// The inputs of after_answer and what it must decide. The two defaulted fields let most rows keep
// the handler's Connection field and still expect Content-Length to be added.
struct Rule {
    const char* name;
    RequestTraits request;
    AnswerTraits answer;
    BodyProgress body;
    AnswerMoment moment;
    // What is due:
    bool closes;
    bool lingers;
    ConnectionField connection;
    bool drop_handler_connection = false;
    bool add_content_length = true;
};

void PrintTo(const Rule& rule, std::ostream* out) { *out << rule.name; }

class AnswerFraming : public ::testing::TestWithParam<Rule> {};

TEST_P(AnswerFraming, FramesTheAnswerAndDecidesTheClose) {
    const Rule& rule = GetParam();
    // after_answer weighs the request, the answer, how far the body was read and the moment of
    // answering. It returns the close decision and the framing.
    const AfterAnswer after = after_answer(rule.request, rule.answer, rule.body, rule.moment);
    EXPECT_EQ(after.closes, rule.closes);
    EXPECT_EQ(after.lingers, rule.lingers);
    EXPECT_EQ(after.framing.connection, rule.connection);
    EXPECT_EQ(after.framing.drop_handler_connection, rule.drop_handler_connection);
    EXPECT_EQ(after.framing.add_content_length, rule.add_content_length);
    // In every row, the answer's version framing follows the request's at_least_1_1.
    EXPECT_EQ(after.framing.http_1_1, rule.request.at_least_1_1);
}

// calm means no stop and no waiting input. The two stop moments differ only in whether the stop
// began before the body was read.
constexpr AnswerMoment calm{};
constexpr AnswerMoment stop_began_during_body{.stopped_before_body = false, .stopping = true};
constexpr AnswerMoment stop_began_before{.stopped_before_body = true, .stopping = true};
// Waiting input makes a closing connection linger. Http11AskedClose does not linger, yet the same
// request with more_input does; an unread body lingers as well.
constexpr AnswerMoment more_input{.input_pending = true};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerFraming,
    ::testing::Values(
        Rule{"Http11StaysOpen", http_1_1, json_answer, no_body, calm, false, false, ConnectionField::none},
        Rule{"Http11AskedClose", http_1_1_close, json_answer, no_body, calm, true, false, ConnectionField::close},
        Rule{"Http11AskedCloseWithMoreInput", http_1_1_close, json_answer, no_body, more_input, true, true,
             ConnectionField::close},
        Rule{"Http10Closes", http_1_0, json_answer, no_body, calm, true, false, ConnectionField::none},
        Rule{"Http10KeepAlive", http_1_0_keep_alive, json_answer, no_body, calm, false, false,
             ConnectionField::keep_alive},
        Rule{"Http2Preface", preface, json_answer, no_body, more_input, true, true, ConnectionField::close},
        Rule{"ContinueWithUnreadBody", continue_expected, json_answer, length_body(10), calm, true, true,
             ConnectionField::close},
        Rule{"ContinueWithoutBody", continue_expected, json_answer, no_body, calm, false, false,
             ConnectionField::none},
        Rule{"HeadHasNoLength", head_request, head_answer, no_body, calm, false, false, ConnectionField::none, false, false},
        Rule{"TheAnswersOwnConnectionField", http_1_1, closing_answer, no_body, calm, true, false,
             ConnectionField::none, false, false},
        Rule{"BodyReadWhole", http_1_1, json_answer, length_body(0, 100), calm, false, false, ConnectionField::none},
        Rule{"BodyJustUnderTheLimitRead", http_1_1, json_answer, length_body(0, unread_body_limit - 1), calm, false,
             false, ConnectionField::none},
        Rule{"BodyAtTheLimitUnread", http_1_1, json_answer, length_body(unread_body_limit), calm, true, true,
             ConnectionField::close},
        Rule{"LargeBodyOnHttp10KeepAlive", http_1_0_keep_alive, json_answer, length_body(300'000), calm, true, true,
             ConnectionField::close},
        Rule{"ChunkedBodyAtTheLimit", http_1_1, json_answer, chunked_body(unread_body_limit, true), calm, false,
             false, ConnectionField::none},
        Rule{"ChunkedBodyOverTheLimitEndingThere", http_1_1, json_answer, chunked_body(unread_body_limit + 1, true),
             calm, true, true, ConnectionField::close},
        Rule{"ChunkedBodyOverTheLimit", http_1_1, json_answer, chunked_body(unread_body_limit + 1, false), calm,
             true, true, ConnectionField::close},
        Rule{"MalformedOrCutOffBody", http_1_1, json_answer, failed_body(), calm, true, true, ConnectionField::close},
        Rule{"AskedCloseWithUnreadBody", http_1_1_close, json_answer, length_body(10), calm, true, true,
             ConnectionField::close},
        Rule{"Http10WithUnreadBody", http_1_0, json_answer, length_body(300'000), calm, true, true,
             ConnectionField::none},
        Rule{"StopBeganBefore", http_1_1, json_answer, no_body, stop_began_before, true, false,
             ConnectionField::close, true},
        Rule{"StopBeganWhileTheBodyWasRead", http_1_1, json_answer, length_body(0, 10), stop_began_during_body,
             true, false, ConnectionField::close, true},
        Rule{"StopWithAnUnreadLargeBody", http_1_1, json_answer, length_body(300'000), stop_began_before, true, true,
             ConnectionField::close, true},
        Rule{"StopReplacesTheAnswersOwnField", http_1_1, closing_answer, no_body, stop_began_before, true, false,
             ConnectionField::close, true, false},
        Rule{"StopOnHttp10KeepsItsField", http_1_0_keep_alive, json_answer, no_body, stop_began_before, true, false,
             ConnectionField::keep_alive},
        Rule{"StopOnHttp10", http_1_0, json_answer, no_body, stop_began_before, true, false, ConnectionField::none}),
    [](const auto& rule) { return std::string(rule.param.name); });
// clang-format on

struct BeforeAnswer {
    // One row for body_to_drop_before_answer. dropped_first is how many body bytes it must say to
    // discard before the answer.
    const char* name;
    RequestTraits request;
    AnswerTraits answer;
    BodyProgress body;
    bool stopping;
    std::uint64_t dropped_first;
};

void PrintTo(const BeforeAnswer& rule, std::ostream* out) { *out << rule.name; }

class BodyBeforeTheAnswer : public ::testing::TestWithParam<BeforeAnswer> {};

TEST_P(BodyBeforeTheAnswer, IsReadAsFarAsKeepAliveNeeds) {
    const BeforeAnswer& rule = GetParam();
    // From the table: a length body below unread_body_limit is read whole, and one at the limit is
    // not read at all. A chunked body gets unread_body_limit + 1. Nothing is read when the
    // connection closes anyway: close asked, plain HTTP/1.0, a 100-continue expected, a stop under
    // way, or an answer that sets its own Connection field.
    EXPECT_EQ(body_to_drop_before_answer(rule.request, rule.answer, rule.body, rule.stopping), rule.dropped_first);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, BodyBeforeTheAnswer,
    ::testing::Values(BeforeAnswer{"NoBody", http_1_1, json_answer, no_body, false, 0},
                      BeforeAnswer{"ShortBody", http_1_1, json_answer, length_body(10), false, 10},
                      BeforeAnswer{"JustUnderTheLimit", http_1_1, json_answer, length_body(unread_body_limit - 1),
                                   false, unread_body_limit - 1},
                      BeforeAnswer{"AtTheLimit", http_1_1, json_answer, length_body(unread_body_limit), false, 0},
                      BeforeAnswer{"Chunked", http_1_1, json_answer, chunked_body(0, false), false,
                                   unread_body_limit + 1},
                      BeforeAnswer{"ClosingAnyway", http_1_1_close, json_answer, length_body(10), false, 0},
                      BeforeAnswer{"Http10", http_1_0, json_answer, length_body(10), false, 0},
                      BeforeAnswer{"Http10KeepAlive", http_1_0_keep_alive, json_answer, length_body(10), false, 10},
                      BeforeAnswer{"ContinueExpected", continue_expected, json_answer, length_body(10), false, 0},
                      BeforeAnswer{"Stopping", http_1_1, json_answer, length_body(10), true, 0},
                      BeforeAnswer{"TheAnswerCloses", http_1_1, closing_answer, length_body(10), false, 0}),
    [](const auto& rule) { return std::string(rule.param.name); });
// clang-format on

TEST(OptionsBody, IsReadUpToItsLimitAndOneByteMoreWhenChunked) {
    // With no body, nothing is read.
    EXPECT_EQ(options_body_budget(no_body), 0u);
    // A length body within options_body_limit is read whole.
    EXPECT_EQ(options_body_budget(length_body(100)), 100u);
    EXPECT_EQ(options_body_budget(length_body(options_body_limit)), options_body_limit);
    // A longer "Content-Length" body is known to be too long once the limit is read.
    EXPECT_EQ(options_body_budget(length_body(5'000)), options_body_limit);
    // A chunked body's length is unknown. Reading one byte past the limit is what shows that it
    // goes on too long.
    EXPECT_EQ(options_body_budget(chunked_body(0, false)), options_body_limit + 1);
}

TEST(OptionsBody, IsTooLongWhenItGoesOnPastTheLimit) {
    // A length body that ended with exactly the limit dropped is not too long.
    EXPECT_FALSE(options_body_too_long(length_body(0, options_body_limit)));
    // Bytes still left after the limit was dropped make it too long.
    EXPECT_TRUE(options_body_too_long(length_body(5'000 - options_body_limit, options_body_limit)));
    // A chunked body with one byte past the limit dropped, and not ended, is too long.
    EXPECT_TRUE(options_body_too_long(chunked_body(options_body_limit + 1, false)));
    // A chunked body that ended at exactly the limit is not too long.
    EXPECT_FALSE(options_body_too_long(chunked_body(options_body_limit, true)));
    // A failed body is not reported as too long.
    EXPECT_FALSE(options_body_too_long(failed_body()));
}

TEST(Answerer, TheServerAnswersOptionsStarAndUnmetExpectationsItself) {
    // Each head is parsed with a fresh parser, then classified by answerer_of.
    const auto parsed = [](std::string_view head) {
        HeadParser parser;
        parser.reset(false);
        EXPECT_EQ(parser.parse(head), HeadParser::Status::complete) << head;
        return answerer_of(parser.request());
    };
    // The server itself answers OPTIONS with the target "*". The method match is case-sensitive,
    // so "options *" goes to the handler.
    EXPECT_EQ(parsed("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"), Answerer::options);
    EXPECT_EQ(parsed("OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n"), Answerer::handler);
    EXPECT_EQ(parsed("options * HTTP/1.1\r\nHost: x\r\n\r\n"), Answerer::handler);
    // Any Expect value other than 100-continue is answered as a failed expectation, even ahead of
    // OPTIONS *.
    EXPECT_EQ(parsed("GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n"), Answerer::expectation_failed);
    EXPECT_EQ(parsed("OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n"), Answerer::expectation_failed);
    // 100-continue is left for the handler to answer.
    EXPECT_EQ(parsed("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"), Answerer::handler);
}

}  // namespace
}  // namespace vorn::http
