// The stop-signal subscription, with real POSIX signals.

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/stop_signals.hpp"

namespace vorn::platform {
namespace {

// Reports the signal's current handler without changing it: a null new action makes sigaction only
// fill in the current one.
void (*disposition(int signal_value))(int) {
    struct sigaction current {};
    ::sigaction(signal_value, nullptr, &current);
    return current.sa_handler;
}

// The queue keeps a single value, and take gives SIGTERM; SIGTERM is both the first and the last
// signal raised, so the expectation holds whichever of the raised signals the queue keeps.
TEST(PosixStopSignals, ASubscribedSignalWaitsInTheQueueUntilTaken) {
    StopSignalQueue queue;
    subscribe_stop_signals(queue);
    // Several signals of both kinds before the take: one value is kept.
    ::raise(SIGTERM);
    ::raise(SIGINT);
    ::raise(SIGTERM);
    EXPECT_EQ(queue.take(), SIGTERM);
    unsubscribe_stop_signals(queue);
}

TEST(PosixStopSignals, UnsubscribingRestoresTheDefaultHandling) {
    StopSignalQueue queue;
    subscribe_stop_signals(queue);
    // While subscribed, both SIGINT and SIGTERM must carry a handler other than the default.
    EXPECT_NE(disposition(SIGINT), SIG_DFL);
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);
    unsubscribe_stop_signals(queue);
    EXPECT_EQ(disposition(SIGINT), SIG_DFL);
    EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
    unsubscribe_stop_signals(queue);  // not subscribed: nothing happens
    EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
}

TEST(PosixStopSignals, AnotherQueueCannotEndTheSubscription) {
    StopSignalQueue subscribed;
    StopSignalQueue other;
    subscribe_stop_signals(subscribed);
    // Unsubscribing a queue that never subscribed must leave the handlers in place, so the SIGINT
    // raised next still reaches the subscribed queue.
    unsubscribe_stop_signals(other);
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);
    ::raise(SIGINT);
    EXPECT_EQ(subscribed.take(), SIGINT);
    unsubscribe_stop_signals(subscribed);
}

}  // namespace
}  // namespace vorn::platform
