#pragma once

// The rules of one exchange on a connection, as pure code: which answer the
// server gives itself, how much of a request body is read and dropped
// before the answer, how the answer is framed, and whether and how the
// connection closes after it.

#include <cstdint>

#include "http/answer.hpp"
#include "http/request.hpp"

namespace vorn::http {

// Of a body the answer left unread, less than this still allows keep-alive.
inline constexpr std::uint64_t unread_body_limit = 262'144;
// What the server reads of a body sent with a server-wide OPTIONS request.
inline constexpr std::uint64_t options_body_limit = 4'096;

// What the rules need of a request, which outlives the request's views.
struct RequestTraits {
    bool http_1_0 = false;
    bool at_least_1_1 = true;
    bool wants_close = false;
    bool wants_keep_alive = false;
    bool http2_preface = false;
    bool expects_continue = false;
    bool head_method = false;

    static RequestTraits of(const Request& request) noexcept;
};

// Who answers a request.
enum class Answerer : std::uint8_t {
    handler,             // the handler that the server was given
    options,             // the server itself: a server-wide OPTIONS request
    expectation_failed,  // the server itself: the 417 answer
};
Answerer answerer_of(const Request& request) noexcept;

// How far a request body has been read.
struct BodyProgress {
    BodyFraming framing = BodyFraming::none;
    std::uint64_t left = 0;     // of a Content-Length body
    std::uint64_t dropped = 0;  // read and dropped so far
    bool ended = true;
    bool failed = false;  // malformed, or the client gone

    static BodyProgress of(const Request& request) noexcept;
};

// What the answer that was given sets itself.
struct AnswerTraits {
    bool sets_connection = false;
    bool sets_content_length = false;
    bool has_body = false;

    static AnswerTraits of(const Answer& answer) noexcept;
};

// How much of a server-wide OPTIONS request's body to read before its
// answer: all of a short "Content-Length" body, the limit of a longer one,
// and one byte past the limit of a chunked one, which tells whether it is longer.
std::uint64_t options_body_budget(const BodyProgress& body) noexcept;
// Whether, once that was read, the body is longer than the server reads.
bool options_body_too_long(const BodyProgress& body) noexcept;

// Before the answer goes out: how much of the body that it left unread to
// read and drop, so that the connection can take a further request; 0 when
// the connection closes anyway or the unread rest is too large to wait for.
std::uint64_t body_to_drop_before_answer(const RequestTraits& request, const AnswerTraits& answer,
                                         const BodyProgress& body, bool stopping) noexcept;

// What the answer's head says, and what follows the answer.
struct AfterAnswer {
    Framing framing;
    bool closes = false;
    // Before the close: end the sending side, then read and drop what the
    // client still sends until it ends its input or the linger time passes.
    bool lingers = false;
};

// When the answer's head is written, once the body was dealt with.
struct AnswerMoment {
    bool stopped_before_body = false;  // a stop had begun when the body was dealt with
    bool stopping = false;             // a stop has begun by now
    bool input_pending = false;        // bytes past the body have arrived
};

AfterAnswer after_answer(const RequestTraits& request, const AnswerTraits& answer, const BodyProgress& body,
                         const AnswerMoment& moment) noexcept;

}  // namespace vorn::http
