// Start, stop and failure of the real binary, with real signals.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vorn_process.hpp"

namespace vorn::testing {
namespace {

// Each test starts from a free socket path and leaves it free.
class FreshPath : public ::testing::Test {
protected:
    // Clearing the path before each test lets the vorn bind even after an earlier run left
    // something there; clearing it afterwards leaves the path free for the next test. A failed
    // unlink of a missing path is ignored.
    void SetUp() override { ::unlink(socket_path); }
    void TearDown() override { ::unlink(socket_path); }
};

class StopSignal : public FreshPath, public ::testing::WithParamInterface<int> {};

// The socket file must exist before the signal and be gone after a zero exit with nothing written,
// whichever of the two stop signals is sent.
TEST_P(StopSignal, StopsInOrderOnTheSignal) {
    VornProcess vorn;
    ASSERT_TRUE(path_exists(socket_path));
    vorn.signal(GetParam());
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
    EXPECT_FALSE(path_exists(socket_path));
}

// The name generator maps SIGINT to its own name and every other value to "SIGTERM", which suits
// the two values given.
INSTANTIATE_TEST_SUITE_P(Both, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& signal_case) { return signal_case.param == SIGINT ? "SIGINT" : "SIGTERM"; });

using Lifecycle = FreshPath;

// A regular file at the path makes the bind fail: status 1 and the failure reported on standard
// output, not standard error. Reading the file back shows the server neither removed nor rewrote
// it.
TEST_F(Lifecycle, AFileAtThePathFailsTheBindAndStaysUntouched) {
    { std::ofstream(socket_path) << "left behind"; }
    // Since the bind fails, no socket will appear at the path to wait for.
    VornProcess vorn({.wait_for_socket = false});
    EXPECT_EQ(vorn.wait_exit(), 1);
    EXPECT_EQ(vorn.output(), "Exited due to: listen unix /tmp/quorlet.sock: bind: Address already in use\n");
    EXPECT_EQ(vorn.error(), "");
    std::ifstream file(socket_path);
    std::string content;
    std::getline(file, content);
    EXPECT_EQ(content, "left behind");
}

// The same bind failure with the report left unread: the exit status must still be 1 and standard
// error empty.
TEST_F(Lifecycle, AReportThatNobodyReadsIsLostAndTheStatusStays) {
    { std::ofstream(socket_path) << "left behind"; }
    VornProcess vorn({.wait_for_socket = false, .output_unread = true});
    EXPECT_EQ(vorn.wait_exit(), 1);
    EXPECT_EQ(vorn.error(), "");
}

TEST_F(Lifecycle, AFaultInTheStartRemovesTheSocketFile) {
    // Started with that preload, the start fails with status 2 and a fatal error on standard
    // error, and the socket file must still be removed.
    VornProcess vorn({.wait_for_socket = false, .preload = NO_THREADS_LIBRARY});
    EXPECT_EQ(vorn.wait_exit(), 2);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_TRUE(vorn.error().starts_with("fatal error: Resource temporarily unavailable\n")) << vorn.error();
    EXPECT_FALSE(path_exists(socket_path));
}

// Twenty signals alternating between SIGTERM and SIGINT must still give one orderly stop with
// status 0 and nothing written.
TEST_F(Lifecycle, ManySignalsGiveOneStop) {
    VornProcess vorn;
    for (int i = 0; i < 20; ++i) vorn.signal(i % 2 == 0 ? SIGTERM : SIGINT);
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
}

TEST_F(Lifecycle, AnIdleConnectionIsClosedAtOnceAtTheStop) {
    VornProcess vorn;
    Client client;
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.read_answer().find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
    // Timing starts only after the answer, so only the stop is measured: the idle connection must
    // close within the 2 s read and the whole exit within 1 s.
    const auto stop = std::chrono::steady_clock::now();
    vorn.signal(SIGTERM);
    EXPECT_EQ(client.read_until_closed(2s), "");
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
}

// A connected client that never sends holds the stop until its deadline: exit status 1 after 3 to
// 5 s, the deadline reported on standard output, and the socket file still removed.
TEST_F(Lifecycle, ASilentNewClientMakesTheStopMissItsDeadline) {
    VornProcess vorn;
    Client silent;
    std::this_thread::sleep_for(100ms);
    const auto stop = std::chrono::steady_clock::now();
    vorn.signal(SIGINT);
    EXPECT_EQ(vorn.wait_exit(), 1);
    const auto took = std::chrono::steady_clock::now() - stop;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(vorn.output(), "Exited due to: context deadline exceeded\n");
    EXPECT_EQ(vorn.error(), "");
    EXPECT_FALSE(path_exists(socket_path));
}

TEST_F(Lifecycle, ARequestThatArrivesDuringTheStopIsAnsweredWithClose) {
    VornProcess vorn;
    // The late client connects before the signal but sends only after the socket file is gone, so
    // its request is read during the stop.
    Client late;
    std::this_thread::sleep_for(100ms);
    vorn.signal(SIGTERM);
    // The socket file goes at once, before any connection is dealt with.
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (path_exists(socket_path) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(path_exists(socket_path));
    late.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_dates(late.read_until_closed()),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: application/json\r\n"
              "Date: <date>\r\n"
              "Content-Length: 24\r\n"
              "Connection: close\r\n"
              "\r\n"
              "{\"message\":\"Not Found\"}\n");
    EXPECT_TRUE(late.closed());
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
}

// With standard streams closed at start, descriptors 0, 1 and 2 are checked through their /proc
// links.
TEST_F(Lifecycle, StandardStreamsClosedAtTheStartAreOpenedOnTheNullDevice) {
    VornProcess vorn({.standard_streams_closed = true});
    for (const int fd : {0, 1, 2}) {
        const auto link = "/proc/" + std::to_string(vorn.pid()) + "/fd/" + std::to_string(fd);
        std::error_code error;
        // The error_code overload returns an empty path for a missing descriptor, so the
        // comparison fails instead of throwing.
        EXPECT_EQ(std::filesystem::read_symlink(link, error), "/dev/null") << "descriptor " << fd;
    }
    Client client;
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_dates(client.read_answer()),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: application/json\r\n"
              "Date: <date>\r\n"
              "Content-Length: 24\r\n"
              "\r\n"
              "{\"message\":\"Not Found\"}\n");
    vorn.signal(SIGTERM);
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_FALSE(path_exists(socket_path));
}

}  // namespace
}  // namespace vorn::testing
