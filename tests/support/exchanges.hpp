#pragma once

// Exchanges of requests and answers, byte for byte, with what becomes of the
// connection: run against the real binary and against a server in the test's
// own process alike.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client.hpp"

namespace vorn::testing {

inline constexpr std::string_view compact_body = "{\"message\":\"Not Found\"}\n";
inline constexpr std::string_view indented_body = "{\n  \"message\": \"Not Found\"\n}\n";
static_assert(compact_body.size() == 24 && indented_body.size() == 29);

// The longest request line and header block the server reads.
inline constexpr std::size_t head_limit = 1'048'576 + 4'096;
// Of a body the server has not read, less than this lets the connection stay open.
inline constexpr std::size_t unread_body_limit = 262'144;

// How long a test waits for a close that comes after the linger time.
inline constexpr auto pause_at_most = std::chrono::seconds(2);

std::string get(std::string_view target);
std::string post_with_body(std::size_t size);
// A GET head of exactly `size` bytes, made up by one long field.
std::string head_of_size(std::size_t size);

// The server's own refusal, with the refusal header block.
std::string refusal(std::string_view status_line, std::string_view body);
// A refusal whose body repeats its status line: "<status> <reason>: <text>".
std::string refusal_with_text(std::string_view status_and_text);

// The answer to OPTIONS * with a body longer than the server reads.
inline constexpr std::string_view options_with_close =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";

// The not-found answer with the JSON body, and the "Connection" field the
// server adds, if any.
std::string not_found(std::string_view body, std::string_view connection = {}, std::string_view version = "HTTP/1.1");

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

// Requests sent in one write, and the answers they get, in order.
struct Pipeline {
    const char* name;
    std::string requests;
    std::string answers;
    bool closes;
};

// Each case shows as its name, in test names and in failure messages.
void PrintTo(const Exchange& exchange, std::ostream* out);
void PrintTo(const Pipeline& pipeline, std::ostream* out);

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& test_case) {
    return test_case.param.name;
}

// Answers given by the handler or by the server itself, and refusals.
std::vector<Exchange> answer_exchanges();
std::vector<Exchange> refusal_exchanges();
std::vector<Pipeline> pipelines();

// Sends the request on a fresh connection to `endpoint` and checks the whole
// answer and what becomes of the connection.
void expect_exchange(const Endpoint& endpoint, const Exchange& exchange);
// Sends the requests in one write on a fresh connection and checks the answers.
void expect_pipeline(const Endpoint& endpoint, const Pipeline& pipeline);

}  // namespace vorn::testing
