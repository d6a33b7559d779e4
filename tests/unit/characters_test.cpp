// The byte classes of the grammar and the hexadecimal digits: every one of
// the 256 bytes, those above 0x7f included, against the members written out.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "http/characters.hpp"

namespace vorn::http {
namespace {

// Only the 52 ASCII letters. Every byte above 0x7f is outside the set, so the test expects
// is_letter to reject each of them.
const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const std::string digits = "0123456789";

// Gives the 33 control bytes: 0x00 to 0x1f, then 0x7f.
std::string controls() {
    std::string bytes;
    // At c == 0 a NUL byte is appended, and std::string keeps it inside its size. find therefore
    // counts byte 0 as a member.
    for (int c = 0; c < 0x20; ++c) bytes += static_cast<char>(c);
    return bytes + '\x7f';
}

// Every byte but the controls, and tab.
std::string field_text() {
    // Tab is a control byte but still counts as field text, so it goes in first.
    std::string bytes = "\t";
    // The loop runs up to 0xff, so every byte from 0x80 to 0xff is expected to be field text. DEL
    // is the only byte from 0x20 on that is left out.
    for (int c = 0x20; c < 0x100; ++c)
        if (c != 0x7f) bytes += static_cast<char>(c);
    return bytes;
}

// Pairs a predicate with the exact bytes it must accept; every other byte must be rejected.
struct ClassCase {
    const char* name;
    bool (*holds)(char) noexcept;
    std::string members;
};

// gtest prints a failing row by its name rather than as a raw dump of the struct.
void PrintTo(const ClassCase& row, std::ostream* out) { *out << row.name; }

class CharacterClass : public testing::TestWithParam<ClassCase> {};

TEST_P(CharacterClass, HoldsExactlyItsMembers) {
    const ClassCase& c = GetParam();
    // An int counter lets the loop reach 0x100 and stop. Where char is signed, the cast gives
    // negative values for bytes above 0x7f, and the predicates receive those as they are.
    for (int byte = 0; byte < 0x100; ++byte) {
        const char ch = static_cast<char>(byte);
        // Compares both ways, so a byte accepted wrongly and a member rejected wrongly both fail,
        // each naming the byte.
        EXPECT_EQ(c.holds(ch), c.members.find(ch) != std::string::npos) << "byte " << byte;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Grammar, CharacterClass,
    testing::Values(ClassCase{"Letter", is_letter, letters},
                    ClassCase{"Digit", is_digit, digits},
                    ClassCase{"Blank", is_blank, " \t"},
                    ClassCase{"Control", is_control, controls()},
                    ClassCase{"Token", is_token_char, letters + digits + "!#$%&'*+-.^_`|~"},
                    ClassCase{"Unreserved", is_unreserved, letters + digits + "-._~"},
                    ClassCase{"SubDelim", is_sub_delim, "!$&'()*+,;="},
                    ClassCase{"Scheme", is_scheme_char, letters + digits + "+-."},
                    ClassCase{"HostValue", is_host_value_char, letters + digits + "!$%&'()*+,-.:;=[]_~"},
                    ClassCase{"FieldText", is_field_text, field_text()},
                    ClassCase{"HexDigit", is_hex_digit, digits + "abcdefABCDEF"}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(HexValue, GivesEachDigitsValueInEitherCaseAndMinusOneElse) {
    const std::string_view lower = "0123456789abcdef";
    const std::string_view upper = "0123456789ABCDEF";
    for (int byte = 0; byte < 0x100; ++byte) {
        const char ch = static_cast<char>(byte);
        // The lower-case string is searched first. For '0' to '9' both strings give the same
        // index. 'B' is absent from the lower string, so the upper one gives 11.
        const auto at = lower.find(ch) != std::string_view::npos ? lower.find(ch) : upper.find(ch);
        // A byte found in neither string, such as 'g' or 0x80, must give -1.
        EXPECT_EQ(hex_value(ch), at == std::string_view::npos ? -1 : static_cast<int>(at)) << "byte " << byte;
    }
}

}  // namespace
}  // namespace vorn::http
