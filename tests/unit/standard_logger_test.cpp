/*
 * Checks that standard_log_line puts a "yyyy/mm/dd hh:mm:ss " stamp from the given std::tm before
 * the text and ends it with exactly one line feed, and that fatal writes one such stamped line and
 * then exits with code 1.
 */
#include "platform/standard_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorn::platform {
namespace {

// tm_year counts from 1900 and tm_mon from 0, so this is 2026/01/05 07:08:09, the stamp the tests
// expect.
std::tm instant() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    return t;
}

TEST(StandardLogger, WritesTheLocalDateAndTimeBeforeTheText) {
    EXPECT_EQ(standard_log_line(instant(), "accept unix /tmp/quorlet.sock: boom"),
              "2026/01/05 07:08:09 accept unix /tmp/quorlet.sock: boom\n");
}

TEST(StandardLogger, AddsNoSecondLineFeed) {
    EXPECT_EQ(standard_log_line(instant(), "ends with a line feed\n"), "2026/01/05 07:08:09 ends with a line feed\n");
}

// "yyyy/mm/dd hh:mm:ss <text>" and a line feed, and nothing else. Checked
// by hand: GoogleTest's regular expressions differ between the platforms.
bool one_stamped_line(std::string_view written, std::string_view text) {
    constexpr std::string_view stamp = "dddd/dd/dd dd:dd:dd ";
    // 20 stamp characters, the text and one line feed: "serving failed" gives 35.
    if (written.size() != stamp.size() + text.size() + 1 || written.back() != '\n') return false;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = written[i] >= '0' && written[i] <= '9';
        // A 'd' accepts any digit, since the time is the real one; every other stamp character
        // must match exactly.
        if (stamp[i] == 'd' ? !digit : written[i] != stamp[i]) return false;
    }
    return written.substr(stamp.size(), text.size()) == text;
}

TEST(StandardLoggerDeathTest, TheFatalFormWritesOneLineAndExitsWithOne) {
    EXPECT_EXIT(fatal("serving failed"), ::testing::ExitedWithCode(1), ::testing::Truly([](const std::string& written) {
                    return one_stamped_line(written, "serving failed");
                }));
}

}  // namespace
}  // namespace vorn::platform
