// Fuzzes the pure request readers: the head parser, and the chunked decoder
// on what follows a chunked request's head.
//
// Input: one control byte, then the bytes received. Bit 0 of the control
// byte says the request follows a POST; bits 1-6 give the size of the steps
// in which the bytes arrive. The head read in steps must come out exactly as
// the head read at once, and so must the body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "http/characters.hpp"
#include "http/chunked_decoder.hpp"
#include "http/request.hpp"
#include "http/request_parser.hpp"

namespace {

using vorn::http::ChunkedDecoder;
using vorn::http::HeadParser;
using vorn::http::Request;

// Bounds the copying when the bytes arrive in small steps.
constexpr std::size_t most_steps = 64;

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "request reader fault: %s\n", why);
    std::abort();
}

void expect(bool holds, const char* why) {
    if (!holds) fail(why);
}

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool same_request(const Request& a, const Request& b) {
    return a.method == b.method && a.target == b.target && a.major == b.major && a.minor == b.minor &&
           a.framing == b.framing && a.content_length == b.content_length && a.wants_close == b.wants_close &&
           a.wants_keep_alive == b.wants_keep_alive && a.expects_continue == b.expects_continue &&
           a.expectation_failed == b.expectation_failed && a.http2_preface == b.http2_preface;
}

std::size_t step_size(std::uint8_t control, std::size_t total) {
    const std::size_t step = 1 + ((control >> 1) & 63);
    return std::max(step, total / most_steps + 1);
}

// Feeds the parser ever longer prefixes, each in a buffer of its own, as a
// connection whose input grows and moves would.
HeadParser::Status parse_in_steps(HeadParser& parser, std::string_view bytes, std::size_t step, std::string& moved) {
    for (std::size_t end = std::min(step, bytes.size());; end = std::min(end + step, bytes.size())) {
        moved.assign(bytes.substr(0, end));
        const auto status = parser.parse(moved);
        if (status != HeadParser::Status::incomplete || end == bytes.size()) return status;
    }
}

void check_complete(const HeadParser& parser, std::string_view bytes) {
    const Request& request = parser.request();
    const std::size_t length = parser.head_length();
    expect(length > 0 && length <= bytes.size() && length <= vorn::http::max_head_bytes, "head length out of range");
    expect(bytes[length - 1] == '\n', "head does not end with a line feed");
    expect(within(request.method, bytes.substr(0, length)) && within(request.target, bytes.substr(0, length)),
           "request views outside the head");
    expect(!request.method.empty(), "empty method");
    for (const char c : request.method) expect(vorn::http::is_token_char(c), "method is no token");
    expect(vorn::http::valid_target(request.method, request.target), "invalid target taken");
    expect(request.major == 1 || request.http2_preface, "version other than 1.x taken");
    expect(parser.has_request_bytes(bytes), "complete head without request bytes");
    if (request.framing == vorn::http::BodyFraming::length) expect(request.content_length > 0, "empty length body");
    if (request.framing == vorn::http::BodyFraming::chunked) expect(request.content_length == 0, "chunked with length");
}

struct Decoded {
    ChunkedDecoder::Status status = ChunkedDecoder::Status::more;
    std::size_t consumed = 0;
    std::uint64_t data = 0;
};

// Decodes `body` in pieces of `step` bytes with at most `budget` bytes of
// data a call, as a connection dropping a body would.
Decoded decode(std::string_view body, std::size_t step, std::uint64_t budget) {
    ChunkedDecoder decoder;
    Decoded total;
    while (total.consumed < body.size()) {
        const auto piece = body.substr(total.consumed, step);
        const auto taken = decoder.consume(piece, budget);
        expect(taken.consumed <= piece.size(), "decoder took more than it was given");
        expect(taken.data <= budget && taken.data <= taken.consumed, "decoder data out of range");
        total.consumed += taken.consumed;
        total.data += taken.data;
        total.status = taken.status;
        if (taken.status != ChunkedDecoder::Status::more) break;
        expect(taken.consumed == piece.size() || taken.data == budget, "decoder stopped short of its budget");
        expect(taken.consumed > 0, "decoder made no progress");
    }
    return total;
}

void check_chunked_body(std::string_view body, std::uint8_t control) {
    const auto whole = decode(body, body.size() + 1, std::numeric_limits<std::uint64_t>::max());
    const auto stepped = decode(body, step_size(control, body.size()), 1 + (control >> 4));
    expect(whole.status == stepped.status && whole.consumed == stepped.consumed && whole.data == stepped.data,
           "chunked body decoded in steps differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool after_post = (control & 1) != 0;

    HeadParser at_once;
    at_once.reset(after_post);
    const auto status = at_once.parse(bytes);

    HeadParser in_steps;
    in_steps.reset(after_post);
    std::string moved;
    const auto stepped = parse_in_steps(in_steps, bytes, step_size(control, bytes.size()), moved);
    expect(status == stepped, "head read in steps ends differently");

    if (status == HeadParser::Status::refused) {
        expect(at_once.refusal() == in_steps.refusal(), "head read in steps is refused differently");
    } else if (status == HeadParser::Status::complete) {
        check_complete(at_once, bytes);
        expect(at_once.head_length() == in_steps.head_length(), "head read in steps has another length");
        expect(same_request(at_once.request(), in_steps.request()), "head read in steps gives another request");
        if (at_once.request().framing == vorn::http::BodyFraming::chunked)
            check_chunked_body(bytes.substr(at_once.head_length()), control);
    }
    return 0;
}
