// The stop-signal queue; each platform's tests deliver real signals to it.

#include <gtest/gtest.h>

#include <csignal>

#include "platform/stop_signals.hpp"

namespace vorn::platform {
namespace {

TEST(StopSignalQueue, HoldsOneValueAndDropsWhatFindsItFull) {
    StopSignalQueue queue;
    queue.offer(SIGINT);
    queue.offer(SIGTERM);
    EXPECT_EQ(queue.take(), SIGINT);
    queue.offer(SIGTERM);
    EXPECT_EQ(queue.take(), SIGTERM);
}

}  // namespace
}  // namespace vorn::platform
