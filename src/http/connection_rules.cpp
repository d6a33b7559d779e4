#include "http/connection_rules.hpp"

#include <algorithm>

namespace vorn::http {

namespace {

// The connection closes after the answer whatever becomes of the body.
bool closes_regardless_of_body(const RequestTraits& request, const AnswerTraits& answer, const BodyProgress& body,
                               bool stopping) noexcept {
    if (stopping || answer.sets_connection) return true;
    if (request.http_1_0) return !request.wants_keep_alive;
    if (request.wants_close || request.http2_preface) return true;
    // No interim answer is sent, so the client may still be waiting to send its body.
    return request.at_least_1_1 && request.expects_continue && !body.ended;
}

bool too_large_to_wait_for(const BodyProgress& body) noexcept {
    return body.framing == BodyFraming::length && body.left >= unread_body_limit;
}

}  // namespace

RequestTraits RequestTraits::of(const Request& request) noexcept {
    return RequestTraits{request.is_1_0(),         request.at_least_1_1(), request.wants_close,
                         request.wants_keep_alive, request.http2_preface,  request.expects_continue,
                         request.method == "HEAD"};
}

Answerer answerer_of(const Request& request) noexcept {
    if (request.expectation_failed) return Answerer::expectation_failed;
    if (request.method == "OPTIONS" && request.target == "*") return Answerer::options;
    return Answerer::handler;
}

BodyProgress BodyProgress::of(const Request& request) noexcept {
    return BodyProgress{request.framing, request.content_length, 0, request.framing == BodyFraming::none, false};
}

AnswerTraits AnswerTraits::of(const Answer& answer) noexcept {
    return AnswerTraits{answer.has_field("Connection"), answer.has_field("Content-Length"), !answer.body().empty()};
}

std::uint64_t options_body_budget(const BodyProgress& body) noexcept {
    if (body.ended) return 0;
    if (body.framing == BodyFraming::length) return std::min(body.left, options_body_limit);
    return options_body_limit + 1;
}

bool options_body_too_long(const BodyProgress& body) noexcept {
    return !body.ended && !body.failed && body.dropped >= options_body_limit;
}

std::uint64_t body_to_drop_before_answer(const RequestTraits& request, const AnswerTraits& answer,
                                         const BodyProgress& body, bool stopping) noexcept {
    if (body.ended || body.failed || closes_regardless_of_body(request, answer, body, stopping)) return 0;
    if (too_large_to_wait_for(body)) return 0;
    // A chunked body's end may come right after the byte over the limit, in the same read.
    return body.framing == BodyFraming::length ? body.left : unread_body_limit + 1;
}

AfterAnswer after_answer(const RequestTraits& request, const AnswerTraits& answer, const BodyProgress& body,
                         const AnswerMoment& moment) noexcept {
    AfterAnswer after;
    Framing& framing = after.framing;
    framing.http_1_1 = request.at_least_1_1;
    framing.add_content_length = !answer.sets_content_length && !(request.head_method && !answer.has_body);
    if (request.http_1_0 && request.wants_keep_alive && !answer.sets_connection) {
        framing.connection = ConnectionField::keep_alive;
    }

    after.closes = closes_regardless_of_body(request, answer, body, moment.stopped_before_body);
    bool too_large = false;
    if (!after.closes) {
        // The body was read before the answer as far as the limit allows; a
        // chunked one that went past it is too large even if it ended there.
        too_large = (!body.ended && too_large_to_wait_for(body)) || body.dropped > unread_body_limit;
        if (too_large) framing.connection = ConnectionField::close;
        after.closes = too_large || body.failed;
    }
    // A stop may have begun while the body was read: this answer is then the last.
    const bool stopping = moment.stopping;
    if (stopping) after.closes = true;
    if (after.closes && request.at_least_1_1 && framing.connection != ConnectionField::close) {
        if (stopping) {
            framing.drop_handler_connection = true;
            framing.connection = ConnectionField::close;
        } else if (!answer.sets_connection) {
            framing.connection = ConnectionField::close;
        }
    }
    // The client may still be sending: its writes must not fail before it has read the answer.
    after.lingers = after.closes && (too_large || !body.ended || moment.input_pending);
    return after;
}

}  // namespace vorn::http
