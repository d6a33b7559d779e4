#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::http {

// Follows a chunked request body byte by byte (sizes in hexadecimal, chunk
// extensions skipped, trailer fields checked for their form and skipped),
// counting its data without keeping any of it. Pure: no I/O and no allocation.
class ChunkedDecoder {
public:
    enum class Status : std::uint8_t { more, done, malformed };

    struct Step {
        Status status;
        std::size_t consumed;  // bytes of `input` taken
        std::size_t data;      // of them, bytes of chunk data
    };

    // Takes from `input`, stopping after `data_budget` bytes of chunk data.
    Step consume(std::string_view input, std::uint64_t data_budget) noexcept;

private:
    enum class State : std::uint8_t {
        size,
        size_end,
        extension,
        size_line_feed,
        data,
        data_end,
        data_line_feed,
        trailer_start,
        trailer_name,
        trailer,
        trailer_line_feed,
        last_line_feed,
        done,
        malformed,
    };

    void start_chunk() noexcept;
    void start_line(State state, std::size_t length) noexcept;
    void end_size_line() noexcept;

    State state_ = State::size;
    std::uint64_t chunk_left_ = 0;
    bool size_has_digit_ = false;
    std::size_t line_length_ = 0;
};

}  // namespace vorn::http
