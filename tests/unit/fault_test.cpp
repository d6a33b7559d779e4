#include "platform/fault.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vorn::platform {
namespace {

TEST(FaultDeathTest, AnUncaughtFaultIsReportedAndEndsTheProcessWithTwo) {
    EXPECT_EXIT(
        {
            report_uncaught_faults();
            // A fault escaping a thread's work reaches nothing that catches it.
            std::thread([] { throw std::runtime_error("out of luck"); }).join();
        },
        ::testing::ExitedWithCode(2), "^fatal error: out of luck\n");
}

}  // namespace
}  // namespace vorn::platform
