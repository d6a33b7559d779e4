// The steps of an accept on the completion port, each made to fail in turn,
// on the test listener (loopback TCP under Wine).

#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "http/server.hpp"
#include "io/asio_engine.hpp"
#include "platform/system.hpp"
#include "test_listener.hpp"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using Engine = io::AsioEngine;
using io::AcceptStep;

class AcceptSteps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.opened());
        engine.start();
    }
    // A failure that a failed test left unmet must not reach the next test.
    void TearDown() override { io::detail::fail_next_accept(AcceptStep::socket, 0); }

    // "accept tcp 127.0.0.1:<port>: <cause>"
    std::string failure(std::string_view cause) const {
        return "accept " + std::string(TestListener::network) + " " + listener.address() + ": " + std::string(cause);
    }

    Engine engine{1};
    TestListener listener{engine};
};

struct StepFailure {
    const char* name;
    AcceptStep step;
    int code;
    const char* step_name;  // as the failure names it; none for the attach
    bool takes_connection;  // the failure comes after AcceptEx has taken the client's connection
};

void PrintTo(const StepFailure& failure, std::ostream* out) { *out << failure.name; }

class AcceptStepFailure : public AcceptSteps, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(AcceptStepFailure, NamesItsStepAndIsNotTemporary) {
    const StepFailure& failed = GetParam();
    Client client(listener.endpoint());
    io::detail::fail_next_accept(failed.step, failed.code);
    const TestListener::Accepted accepted = listener.start_accept(engine).get();
    EXPECT_FALSE(accepted.socket);
    ASSERT_TRUE(accepted.failure);
    const std::string reason = platform::os_reason(failed.code);
    EXPECT_EQ(accepted.failure->text(), failure(*failed.step_name ? failed.step_name + (": " + reason) : reason));
    EXPECT_FALSE(accepted.temporary);

    if (failed.takes_connection) {
        // The connection that the failed accept took is closed, not kept.
        EXPECT_EQ(client.read_until_closed(2s), "");
        EXPECT_TRUE(client.closed());
    } else {
        // The connection still waits, for the next accept.
        EXPECT_TRUE(listener.start_accept(engine).get().socket);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Each, AcceptStepFailure,
    ::testing::Values(StepFailure{"Socket", AcceptStep::socket, WSAEMFILE, "socket", false},
                      StepFailure{"AcceptEx", AcceptStep::acceptex, WSAENOBUFS, "acceptex", false},
                      // Only a reset that AcceptEx reports drops the connection.
                      StepFailure{"Setsockopt", AcceptStep::setsockopt, WSAECONNRESET, "setsockopt", true},
                      StepFailure{"Attach", AcceptStep::attach, ERROR_INVALID_PARAMETER, "", true}),
    [](const auto& failure) { return std::string(failure.param.name); });

class DroppedByAcceptEx : public AcceptSteps, public ::testing::WithParamInterface<int> {};

TEST_P(DroppedByAcceptEx, TheAcceptGoesOnToTheNextConnection) {
    Client client(listener.endpoint());
    io::detail::fail_next_accept(AcceptStep::acceptex, GetParam());
    const TestListener::Accepted accepted = listener.start_accept(engine).get();
    EXPECT_TRUE(accepted.socket);
    EXPECT_FALSE(accepted.failure);
}

INSTANTIATE_TEST_SUITE_P(Each, DroppedByAcceptEx, ::testing::Values(WSAECONNRESET, ERROR_NETNAME_DELETED, WSAENETRESET),
                         [](const auto& code) { return "Code" + std::to_string(code.param); });

TEST_F(AcceptSteps, AFailedAcceptEndsServingWithoutAPause) {
    http::Server<Engine> server(engine);
    class NoLines final : public http::DiagnosticLog {
    public:
        void write_line(std::string_view text) override { ADD_FAILURE() << "logged: " << text; }
    } log;
    struct Unused final : http::Handler {
        void serve(const http::Request&, http::Answer&) override {}
    } handler;
    server.set_handler(handler);
    server.set_diagnostic_log(log);
    io::detail::fail_next_accept(AcceptStep::socket, WSAEMFILE);
    const http::ServeOutcome outcome = server.serve(listener);
    ASSERT_FALSE(outcome.stopped_by_shutdown());
    EXPECT_EQ(outcome.failure->text(), failure("socket: " + platform::os_reason(WSAEMFILE)));
    EXPECT_TRUE(listener.gone());
}

}  // namespace
}  // namespace vorn::testing
