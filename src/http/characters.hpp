#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vorn::http {

// The byte classes of the protocol's grammar and hexadecimal digits, each a
// lookup in a table made at compile time: no branch per class, any byte
// (those above 0x7f included) is a valid index.
namespace characters {

enum Class : std::uint16_t {
    letter = 1 << 0,
    digit = 1 << 1,
    blank = 1 << 2,    // space and tab
    control = 1 << 3,  // 0x00 to 0x1f and 0x7f
    token = 1 << 4,    // a method or field name
    unreserved = 1 << 5,
    sub_delim = 1 << 6,
    scheme = 1 << 7,      // a URI scheme after its first letter
    host_value = 1 << 8,  // what a Host field may hold
    field_text = 1 << 9,  // what a field value, a chunk extension or a trailer may hold
};

inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view digits = "0123456789";

inline constexpr auto classes = [] {
    std::array<std::uint16_t, 256> table{};
    const auto mark = [&table](std::string_view members, std::uint16_t classes_of_members) {
        for (const char c : members) table[static_cast<unsigned char>(c)] |= classes_of_members;
    };
    mark(letters, letter | token | unreserved | scheme | host_value);
    mark(digits, digit | token | unreserved | scheme | host_value);
    mark(" \t", blank);
    mark("!#$%&'*+-.^_`|~", token);
    mark("-._~", unreserved);
    mark("!$&'()*+,;=", sub_delim);
    mark("+-.", scheme);
    mark("!$%&'()*+,-.:;=[]_~", host_value);
    for (std::size_t c = 0; c < table.size(); ++c) {
        if (c < 0x20 || c == 0x7f) table[c] |= control;
        else table[c] |= field_text;
    }
    table['\t'] |= field_text;
    return table;
}();

// Each byte's value as a hexadecimal digit, or -1.
inline constexpr auto hex_values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < digits.size(); ++i)
        table[static_cast<unsigned char>(digits[i])] = static_cast<std::int8_t>(i);
    for (std::size_t i = 0; i < 6; ++i) {
        table[static_cast<unsigned char>('a' + i)] = static_cast<std::int8_t>(10 + i);
        table[static_cast<unsigned char>('A' + i)] = static_cast<std::int8_t>(10 + i);
    }
    return table;
}();

constexpr bool is(char c, Class of) noexcept { return (classes[static_cast<unsigned char>(c)] & of) != 0; }

}  // namespace characters

constexpr bool is_letter(char c) noexcept { return characters::is(c, characters::letter); }
constexpr bool is_digit(char c) noexcept { return characters::is(c, characters::digit); }
constexpr bool is_blank(char c) noexcept { return characters::is(c, characters::blank); }
constexpr bool is_control(char c) noexcept { return characters::is(c, characters::control); }
constexpr bool is_token_char(char c) noexcept { return characters::is(c, characters::token); }
constexpr bool is_unreserved(char c) noexcept { return characters::is(c, characters::unreserved); }
constexpr bool is_sub_delim(char c) noexcept { return characters::is(c, characters::sub_delim); }
constexpr bool is_scheme_char(char c) noexcept { return characters::is(c, characters::scheme); }
constexpr bool is_host_value_char(char c) noexcept { return characters::is(c, characters::host_value); }
constexpr bool is_field_text(char c) noexcept { return characters::is(c, characters::field_text); }

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) noexcept { return characters::hex_values[static_cast<unsigned char>(c)]; }
constexpr bool is_hex_digit(char c) noexcept { return hex_value(c) >= 0; }

}  // namespace vorn::http
