// The not-found answer: which queries ask for the indented body, and what
// the service gives each request.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer.hpp"
#include "http/request.hpp"
#include "web/not_found.hpp"
#include "web/service.hpp"

namespace vorn::web {
namespace {

// Names each parameterized test after its row.
constexpr auto case_name = [](const auto& row) { return std::string(row.param.name); };

constexpr std::string_view compact_body = "{\"message\":\"Not Found\"}\n";
constexpr std::string_view indented_body = "{\n  \"message\": \"Not Found\"\n}\n";
static_assert(compact_body.size() == 24 && indented_body.size() == 29);

struct QueryCase {
    const char* name;
    std::string_view query;
    bool indented;
};

void PrintTo(const QueryCase& row, std::ostream* out) { *out << row.name; }

class PrettyQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(PrettyQuery, AsksForTheIndentedBody) {
    EXPECT_EQ(wants_indented_body(GetParam().query), GetParam().indented) << GetParam().query;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Indented, PrettyQuery,
    testing::Values(QueryCase{"KeyAlone", "pretty", true},
                    QueryCase{"EmptyValue", "pretty=", true},
                    QueryCase{"AnyValue", "pretty=0", true},
                    QueryCase{"ValueWithEquals", "pretty=a=b", true},
                    QueryCase{"ValueWithPlus", "pretty=a+b", true},
                    QueryCase{"LaterPiece", "a=1&pretty", true},
                    QueryCase{"AfterADroppedPiece", "a;b&pretty", true},
                    QueryCase{"AfterEmptyPieces", "&&pretty&", true},
                    QueryCase{"EscapedLetter", "pre%74ty", true},
                    QueryCase{"EscapedLetterInCapitalHex", "%70retty=1", true},
                    QueryCase{"SecondOfTwo", "pretty=%zz&pretty", true}),
    case_name);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Compact, PrettyQuery,
    testing::Values(QueryCase{"NoQuery", "", false},
                    QueryCase{"OtherKey", "a=pretty", false},
                    QueryCase{"CapitalFirstLetter", "Pretty", false},
                    QueryCase{"SemicolonInPiece", "pretty;", false},
                    QueryCase{"SemicolonSeparatedValue", "pretty=1;a=2", false},
                    QueryCase{"KeyAfterSemicolon", "a=1;pretty", false},
                    QueryCase{"BrokenEscapeInValue", "pretty=%zz", false},
                    QueryCase{"EscapeCutShortInValue", "pretty=%4", false},
                    QueryCase{"LonePercentInValue", "pretty=%", false},
                    QueryCase{"BrokenEscapeInKey", "pretty%", false},
                    QueryCase{"PlusDecodedToBlank", "pretty+", false},
                    QueryCase{"EscapedBlank", "pretty%20", false},
                    QueryCase{"LongerKey", "prettyx", false},
                    QueryCase{"ShorterKey", "prett", false},
                    QueryCase{"EscapedAmpersandKeepsOnePiece", "a%26pretty", false}),
    case_name);
// clang-format on

struct ServeCase {
    const char* name;
    std::string_view method;
    std::string_view target;
    bool json;
    std::string_view body;
};

void PrintTo(const ServeCase& row, std::ostream* out) { *out << row.name; }

class NotFoundService : public testing::TestWithParam<ServeCase> {};

TEST_P(NotFoundService, AnswersNotFound) {
    const ServeCase& c = GetParam();
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    http::Answer answer;
    Service service;
    service.serve(request, answer);

    EXPECT_EQ(answer.status(), 404);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const http::Field& field : answer.fields()) fields.emplace_back(field.name, field.value);
    const std::vector<std::pair<std::string, std::string>> json_fields{{"Content-Type", "application/json"}};
    EXPECT_EQ(fields, c.json ? json_fields : decltype(fields){});
    EXPECT_EQ(answer.body(), c.body);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Requests, NotFoundService,
    testing::Values(ServeCase{"Get", "GET", "/", true, compact_body},
                    ServeCase{"GetPretty", "GET", "/?pretty", true, indented_body},
                    ServeCase{"GetPrettyZero", "GET", "/a/b?x=1&pretty=0", true, indented_body},
                    ServeCase{"GetCapitalPretty", "GET", "/?Pretty", true, compact_body},
                    ServeCase{"PrettyInPathIsNoQuery", "GET", "/pretty", true, compact_body},
                    ServeCase{"Post", "POST", "/form", true, compact_body},
                    ServeCase{"OptionsWithPath", "OPTIONS", "/", true, compact_body},
                    ServeCase{"GetStar", "GET", "*", true, compact_body},
                    ServeCase{"HeadInSmallLetters", "head", "/", true, compact_body},
                    ServeCase{"AbsoluteUriPretty", "GET", "http://example.com/?pretty", true, indented_body},
                    ServeCase{"Head", "HEAD", "/", false, ""},
                    ServeCase{"HeadPretty", "HEAD", "/?pretty", false, ""}),
    case_name);
// clang-format on

}  // namespace
}  // namespace vorn::web
