// A listener's accepts and closes, on the test listener: the Unix listener on
// Linux, loopback TCP under Wine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "io/asio_engine.hpp"
#include "test_listener.hpp"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using Engine = io::AsioEngine;
using Accepted = TestListener::Accepted;

// Each test gets a one-worker engine, started before the test body runs.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override { engine.start(); }

    // Builds the expected failure text: the operation, the listener's network, its address, then
    // ": use of closed network connection".
    std::string closed_failure(std::string_view operation, const TestListener& listener) const {
        return std::string(operation) + " " + std::string(TestListener::network) + " " + listener.address() +
               ": use of closed network connection";
    }

    Engine engine{1};
};

TEST_F(ListenerTest, TheFirstCloseEndsItLaterClosesReportIt) {
    TestListener listener(engine);
    ASSERT_TRUE(listener.opened());
    EXPECT_FALSE(listener.gone());
    // The first close reports no error and leaves the listener gone.
    EXPECT_EQ(listener.close(), std::nullopt);
    EXPECT_TRUE(listener.gone());
    const auto again = listener.close();
    ASSERT_TRUE(again);
    // A second close reports the closed failure, with "close" as the operation.
    EXPECT_EQ(again->text(), closed_failure("close", listener));
}

TEST_F(ListenerTest, ClosesFromTwoThreadsAtOnceCloseOnce) {
    // The two closes must overlap to test the race, so 50 rounds give many chances.
    for (int round = 0; round < 50; ++round) {
        TestListener listener(engine);
        ASSERT_TRUE(listener.opened());
        std::atomic<int> ready{0};
        platform::MaybeError results[2];
        auto close = [&](int which) {
            ready.fetch_add(1);
            // A spin barrier: each thread waits here until both have arrived, so the two closes
            // start together.
            while (ready.load() < 2) {
            }
            results[which] = listener.close();
        };
        std::thread first(close, 0);
        std::thread second(close, 1);
        first.join();
        second.join();
        // Exactly one of the two closes reports an error.
        EXPECT_NE(results[0].has_value(), results[1].has_value());
        EXPECT_TRUE(listener.gone());
    }
}

TEST_F(ListenerTest, AWaitingAcceptFailsWithTheClosedFailure) {
    TestListener listener(engine);
    ASSERT_TRUE(listener.opened());
    auto waiting = listener.start_accept(engine);
    // With no client connecting, the accept is still pending after 50 ms.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Closing wakes the pending accept with the closed failure. The failure is not marked
    // temporary.
    listener.close();
    const Accepted accepted = waiting.get();
    EXPECT_FALSE(accepted.socket);
    ASSERT_TRUE(accepted.failure);
    EXPECT_EQ(accepted.failure->text(), closed_failure("accept", listener));
    EXPECT_FALSE(accepted.temporary);
}

TEST_F(ListenerTest, AnAcceptAfterTheCloseFailsAtOnceWithTheClosedFailure) {
    TestListener listener(engine);
    ASSERT_TRUE(listener.opened());
    listener.close();
    // An accept started after the close completes at once with the failure.
    const Accepted accepted = listener.start_accept(engine).get();
    EXPECT_FALSE(accepted.socket);
    ASSERT_TRUE(accepted.failure);
    EXPECT_EQ(accepted.failure->text(), closed_failure("accept", listener));
}

TEST_F(ListenerTest, AcceptsAConnection) {
    TestListener listener(engine);
    ASSERT_TRUE(listener.opened());
    // The client connects before any accept is started. The accept started afterward still returns
    // that connection.
    Client client(listener.endpoint());
    ASSERT_TRUE(client.connected());
    const Accepted accepted = listener.start_accept(engine).get();
    EXPECT_TRUE(accepted.socket);
    EXPECT_FALSE(accepted.failure);
}

}  // namespace
}  // namespace vorn::testing
