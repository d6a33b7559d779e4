/*
 * Checks and counts a chunked body as a state machine that resumes in state_ on each consume()
 * call, so input may be split at any byte. Chunk data is skipped in bulk up to the caller's
 * budget, while size lines, extensions and trailer lines are checked byte by byte and capped at
 * max_line_length. The caller takes step.consumed bytes from its input, adds step.data to its
 * count, and calls again until the status is done or malformed.
 */
#include "http/chunked_decoder.hpp"

#include <algorithm>

#include "http/characters.hpp"

namespace vorn::http {

namespace {

// A size line or trailer line longer than this is refused.
constexpr std::size_t max_line_length = 4096;
// Larger chunk sizes are refused, however many leading zeros they are written with.
constexpr std::uint64_t max_chunk_size = (std::uint64_t{1} << 60) - 1;

}  // namespace

// chunk_left_ is already 0 here, since the data state is left only once it reaches 0, and
// end_size_line zeroed line_length_.
void ChunkedDecoder::start_chunk() noexcept {
    state_ = State::size;
    size_has_digit_ = false;
}

void ChunkedDecoder::start_line(State state, std::size_t length) noexcept {
    state_ = state;
    line_length_ = length;
}

void ChunkedDecoder::end_size_line() noexcept {
    line_length_ = 0;
    state_ = chunk_left_ == 0 ? State::trailer_start : State::data;
}

ChunkedDecoder::Step ChunkedDecoder::consume(std::string_view input, std::uint64_t data_budget) noexcept {
    std::size_t at = 0;
    std::size_t data = 0;
    while (at < input.size() && state_ != State::done && state_ != State::malformed) {
        if (state_ == State::data) {
            // Example: with chunk_left_ 10, budget 6 and 20 bytes of input, take is 6 and then 0
            // on the next turn, so the call returns more with consumed 6 and data 6, still in the
            // data state.
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>({chunk_left_, data_budget - data, input.size() - at}));
            if (take == 0) break;
            at += take;
            data += take;
            chunk_left_ -= take;
            if (chunk_left_ == 0) state_ = State::data_end;
            continue;
        }
        const char c = input[at++];
        if (state_ == State::size || state_ == State::extension || state_ == State::trailer_name ||
            state_ == State::trailer) {
            // Only line states count, and the count comes before the switch, so the CR ending such
            // a line counts too; line feeds and chunk data do not.
            if (++line_length_ > max_line_length) {
                state_ = State::malformed;
                break;
            }
        }
        switch (state_) {
            case State::size:
                if (const int digit = hex_value(c); digit >= 0) {
                    size_has_digit_ = true;
                    // Checked before shifting: above max_chunk_size >> 4 a further digit would
                    // pass the limit. Fifteen F digits give exactly max_chunk_size and a sixteenth
                    // is refused, while leading zeros keep the value 0 and cost only line length.
                    if (chunk_left_ > max_chunk_size >> 4) state_ = State::malformed;
                    else chunk_left_ = chunk_left_ * 16 + static_cast<unsigned>(digit);
                } else if (!size_has_digit_) {
                    // A line starting with anything but a hex digit, an empty line included, is
                    // refused.
                    state_ = State::malformed;
                } else if (is_blank(c)) {
                    state_ = State::size_end;
                } else if (c == ';') {
                    state_ = State::extension;
                } else if (c == '\r') {
                    state_ = State::size_line_feed;
                } else if (c == '\n') {
                    // A bare LF ends a line as CRLF does, here and in the states below.
                    end_size_line();
                } else {
                    state_ = State::malformed;
                }
                break;
            case State::size_end:
                if (c == ';') state_ = State::extension;
                else if (c == '\r') state_ = State::size_line_feed;
                else if (c == '\n') end_size_line();
                else if (!is_blank(c)) state_ = State::malformed;
                break;
            case State::extension:
                if (c == '\r') state_ = State::size_line_feed;
                else if (c == '\n') end_size_line();
                else if (!is_field_text(c)) state_ = State::malformed;
                break;
            case State::size_line_feed:
                if (c == '\n') end_size_line();
                else state_ = State::malformed;
                break;
            case State::data_end:
                // Chunk data must be followed directly by a line ending.
                if (c == '\r') state_ = State::data_line_feed;
                else if (c == '\n') start_chunk();
                else state_ = State::malformed;
                break;
            case State::data_line_feed:
                if (c == '\n') start_chunk();
                else state_ = State::malformed;
                break;
            // A line ending here is the empty line that ends the body.
            case State::trailer_start:
                if (c == '\r') state_ = State::last_line_feed;
                else if (c == '\n') state_ = State::done;
                else if (is_token_char(c)) start_line(State::trailer_name, 1);
                else state_ = State::malformed;
                break;
            case State::trailer_name:
                // A trailer line is a field: a token, a colon and a value.
                if (c == ':') state_ = State::trailer;
                else if (!is_token_char(c)) state_ = State::malformed;
                break;
            case State::trailer:
                if (c == '\r') state_ = State::trailer_line_feed;
                else if (c == '\n') state_ = State::trailer_start;
                else if (!is_field_text(c)) state_ = State::malformed;
                break;
            case State::trailer_line_feed:
                if (c == '\n') start_line(State::trailer_start, 0);
                else state_ = State::malformed;
                break;
            case State::last_line_feed:
                state_ = c == '\n' ? State::done : State::malformed;
                break;
            case State::data:
            case State::done:
            case State::malformed:
                break;
        }
    }
    // Any unfinished state maps to more, including a stop at the budget inside data.
    const Status status = state_ == State::done        ? Status::done
                          : state_ == State::malformed ? Status::malformed
                                                       : Status::more;
    return {status, at, data};
}

}  // namespace vorn::http
