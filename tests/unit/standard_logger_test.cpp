#include "platform/standard_logger.hpp"

#include <gtest/gtest.h>

namespace vorn::platform {
namespace {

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

TEST(StandardLoggerDeathTest, TheFatalFormWritesOneLineAndExitsWithOne) {
    EXPECT_EXIT(fatal("serving failed"), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} serving failed\n$");
}

}  // namespace
}  // namespace vorn::platform
