// The chunked body decoder: sizes, extensions and trailers, the end of the
// body, malformed input, the data budget and byte-by-byte input.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

#include "http/chunked_decoder.hpp"

namespace vorn::http {
namespace {

using Status = ChunkedDecoder::Status;

// Names each parameterized test after its row.
constexpr auto case_name = [](const auto& row) { return std::string(row.param.name); };

// This budget never runs out, so only the body's own framing decides where these decodes stop.
constexpr std::uint64_t no_budget_limit = std::numeric_limits<std::uint64_t>::max();

// Holds the three results of one consume call, or the sums over several calls, so they can be
// compared as one value.
struct Decoded {
    Status status = Status::more;
    std::size_t consumed = 0;
    std::uint64_t data = 0;

    bool operator==(const Decoded&) const = default;
};

// The status is printed as its integer value.
void PrintTo(const Decoded& decoded, std::ostream* out) {
    *out << "status " << static_cast<int>(decoded.status) << ", consumed " << decoded.consumed << ", data "
         << decoded.data;
}

// Decodes the whole body in one consume call with no budget limit.
Decoded decode_whole(std::string_view body) {
    ChunkedDecoder decoder;
    const auto step = decoder.consume(body, no_budget_limit);
    return {step.status, step.consumed, step.data};
}

// Feeds the body one byte at a time to a single decoder, so it must carry its state across calls.
// consumed and data are summed over the calls, while status comes from the last call. Bytes stop
// being fed once the status leaves more, so after done or malformed nothing more is given.
Decoded decode_byte_by_byte(std::string_view body) {
    ChunkedDecoder decoder;
    Decoded total;
    for (std::size_t at = 0; at < body.size() && total.status == Status::more; ++at) {
        const auto step = decoder.consume(body.substr(at, 1), no_budget_limit);
        total = {step.status, total.consumed + step.consumed, total.data + step.data};
    }
    return total;
}

struct BodyCase {
    const char* name;
    std::string body;
    Status status;
    std::uint64_t data;
    // The malformed rows put 0 here, because the position where decoding stops is not pinned by
    // the table.
    std::size_t consumed;  // checked unless malformed
};

void PrintTo(const BodyCase& row, std::ostream* out) { *out << row.name; }

class ChunkedDecoderBody : public testing::TestWithParam<BodyCase> {};

TEST_P(ChunkedDecoderBody, DecodesAtOnceAndByteByByte) {
    const BodyCase& c = GetParam();
    const Decoded whole = decode_whole(c.body);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.data, c.data);
    if (c.status != Status::malformed) {
        EXPECT_EQ(whole.consumed, c.consumed);
    }
    // The comparison includes consumed, even for malformed rows. So whole and byte-by-byte
    // decoding must stop at the same place, wherever that is.
    EXPECT_EQ(decode_byte_by_byte(c.body), whole);
}

// The last chunk has size zero and is followed by an empty trailer section: 5 bytes. OneChunk
// consumes 3 + 5 + 2 + 5 = 15. LargestSize has fifteen hex digits, 2^60 - 1, and is accepted,
// while SizeOfTwoToTheSixty is malformed. ManyLeadingZeros shows that the size limit applies to
// the value, not to the digit count.
const std::string terminator = "0\r\n\r\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    WellFormed, ChunkedDecoderBody,
    testing::Values(
        BodyCase{"OneChunk", "5\r\nhello\r\n" + terminator, Status::done, 5, 15},
        BodyCase{"NoChunk", terminator, Status::done, 0, 5},
        BodyCase{"HexSizesInBothCases",
                 "a\r\n" + std::string(10, 'x') + "\r\nF\r\n" + std::string(15, 'y') + "\r\n10\r\n" +
                     std::string(16, 'z') + "\r\n" + terminator,
                 Status::done, 41, 3 + 12 + 3 + 17 + 4 + 18 + 5},
        BodyCase{"LeadingZeros", "005\r\nhello\r\n000\r\n\r\n", Status::done, 5, 19},
        BodyCase{"FifteenDigits", "00000000000000f\r\n" + std::string(15, 'x') + "\r\n" + terminator,
                 Status::done, 15, 17 + 17 + 5},
        BodyCase{"ManyLeadingZeros", std::string(40, '0') + "5\r\nhello\r\n" + std::string(40, '0') + "\r\n\r\n",
                 Status::done, 5, 43 + 7 + 44},
        BodyCase{"LargestSize", "fffffffffffffff\r\nhello", Status::more, 5, 22},
        BodyCase{"Extensions", "5;name=value\r\nhello\r\n0;last\r\n\r\n", Status::done, 5, 31},
        BodyCase{"BlanksBeforeExtension", "5 \t;name=\"quoted value\"\r\nhello\r\n" + terminator, Status::done,
                 5, 37},
        BodyCase{"BlanksAfterSize", "5  \r\nhello\r\n" + terminator, Status::done, 5, 17},
        BodyCase{"Trailers", "5\r\nhello\r\n0\r\nExpires: never\r\nX-Check:\t1\r\n\r\n", Status::done, 5,
                 10 + 3 + 16 + 12 + 2},
        BodyCase{"BareLineFeeds", "5\nhello\n0\nX-A: b\n\n", Status::done, 5, 18},
        BodyCase{"StopsAtTheBodysEnd", "5\r\nhello\r\n" + terminator + "GET / HTTP/1.1\r\n", Status::done, 5,
                 15},
        BodyCase{"CutOffInData", "5\r\nhel", Status::more, 3, 6},
        BodyCase{"CutOffInSize", "1", Status::more, 0, 1},
        BodyCase{"CutOffInTrailer", "0\r\nX-A: b\r\n", Status::more, 0, 11}),
    case_name);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Malformed, ChunkedDecoderBody,
    testing::Values(
        BodyCase{"NoSize", "\r\nhello\r\n", Status::malformed, 0, 0},
        BodyCase{"NotHex", "g\r\n", Status::malformed, 0, 0},
        BodyCase{"Signed", "-5\r\nhello\r\n", Status::malformed, 0, 0},
        BodyCase{"SizeOfTwoToTheSixty", "1000000000000000\r\n", Status::malformed, 0, 0},
        BodyCase{"JunkAfterSize", "5x\r\nhello\r\n", Status::malformed, 0, 0},
        BodyCase{"JunkAfterBlank", "5 x\r\nhello\r\n", Status::malformed, 0, 0},
        BodyCase{"ExtensionWithoutSize", ";x\r\nhello\r\n", Status::malformed, 0, 0},
        BodyCase{"ControlInExtension", "5;a\x01\r\nhello\r\n", Status::malformed, 0, 0},
        BodyCase{"CarriageReturnWithoutLineFeed", "5\rhello\r\n", Status::malformed, 0, 0},
        BodyCase{"DataLongerThanSize", "5\r\nhello!\r\n" + terminator, Status::malformed, 5, 0},
        BodyCase{"CarriageReturnWithoutLineFeedAfterData", "5\r\nhello\rx", Status::malformed, 5, 0},
        BodyCase{"SizeLineTooLong", "5;" + std::string(5000, 'e') + "\r\nhello\r\n", Status::malformed, 0, 0},
        BodyCase{"TrailerWithoutColon", "0\r\nbogus\r\n\r\n", Status::malformed, 0, 0},
        BodyCase{"TrailerWithBlankInName", "0\r\nX A: b\r\n\r\n", Status::malformed, 0, 0},
        BodyCase{"FoldedTrailer", "0\r\nX-A: b\r\n c\r\n\r\n", Status::malformed, 0, 0},
        BodyCase{"ControlInTrailer", "0\r\nX-A: a\x01" "b\r\n\r\n", Status::malformed, 0, 0},
        BodyCase{"CarriageReturnWithoutLineFeedAtTheEnd", "0\r\n\rx", Status::malformed, 0, 0}),
    case_name);
// clang-format on

TEST(ChunkedDecoderBudget, StopsInsideAChunkAndGoesOn) {
    // The body is 3 + 10 + 2 + 5 = 20 bytes long.
    const std::string body = "a\r\n0123456789\r\n" + terminator;
    ChunkedDecoder decoder;
    // A budget of 4 stops inside the chunk. The 3-byte size line plus 4 data bytes give 7 consumed
    // and 4 bytes of data.
    auto step = decoder.consume(body, 4);
    EXPECT_EQ((Decoded{step.status, step.consumed, step.data}), (Decoded{Status::more, 7, 4}));

    // With no budget, the decoder resumed mid-chunk consumes nothing and stays where it was.
    step = decoder.consume(std::string_view(body).substr(7), 0);
    EXPECT_EQ((Decoded{step.status, step.consumed, step.data}), (Decoded{Status::more, 0, 0}));

    // The remaining 6 data bytes use up the budget exactly. The chunk's CRLF and the terminator
    // carry no data, so they are still read: 20 - 7 = 13 consumed, and the status is done.
    step = decoder.consume(std::string_view(body).substr(7), 6);
    EXPECT_EQ((Decoded{step.status, step.consumed, step.data}), (Decoded{Status::done, body.size() - 7, 6}));
}

TEST(ChunkedDecoderBudget, ABudgetUsedUpAtAChunksEndStillReachesTheBodysEnd) {
    // The body is 3 + 3 + 2 + 5 = 13 bytes. A budget of exactly 3 still lets the decoder read the
    // chunk end and the terminator, because neither counts as data.
    const std::string body = "3\r\nabc\r\n" + terminator;
    ChunkedDecoder decoder;
    const auto step = decoder.consume(body, 3);
    EXPECT_EQ((Decoded{step.status, step.consumed, step.data}), (Decoded{Status::done, body.size(), 3}));
}

TEST(ChunkedDecoderBudget, CountsDataAcrossChunks) {
    // One budget covers every chunk in the call. The first chunk takes 7 bytes and the second size
    // line takes 3, then one data byte: 11 consumed, 3 bytes of data.
    const std::string body = "2\r\nab\r\n2\r\ncd\r\n" + terminator;
    ChunkedDecoder decoder;
    const auto step = decoder.consume(body, 3);
    EXPECT_EQ((Decoded{step.status, step.consumed, step.data}), (Decoded{Status::more, 11, 3}));
}

}  // namespace
}  // namespace vorn::http
