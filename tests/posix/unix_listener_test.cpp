// The Unix listener's socket file and bind failures, with POSIX files and
// error texts. Wine has no Unix-domain sockets for the Windows side of it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "io/asio_engine.hpp"
#include "io/listener.hpp"
#include "platform/system.hpp"

namespace vorn::platform {
namespace {

using Engine = io::AsioEngine;
using io::Listener;

// Uses lstat, so the socket file counts as present whatever kind of entry it is, without following
// a link.
bool exists(const std::string& path) {
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0;
}

class PosixUnixListener : public ::testing::Test {
protected:
    void SetUp() override { ::unlink(path.c_str()); }
    void TearDown() override { ::unlink(path.c_str()); }

    Engine engine{1};
    // The process id in the name keeps test processes that run at once from binding the same
    // socket file.
    const std::string path = "/tmp/vorn-listener-test-" + std::to_string(::getpid()) + ".sock";
};

TEST_F(PosixUnixListener, FirstCloseRemovesTheFileLaterClosesReportIt) {
    // Opening binds and listens, which creates the socket file at the path.
    auto opened = Listener::open(engine, path);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto& listener = *opened.value();
    EXPECT_EQ(listener.address(), path);
    EXPECT_TRUE(exists(path));

    // The first close gives no error and removes the socket file it created.
    EXPECT_EQ(listener.close(), std::nullopt);
    EXPECT_FALSE(exists(path));
    // A second close does not succeed quietly: it reports the "close unix" prefix with the
    // closed-connection text.
    const auto again = listener.close();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text(), "close unix " + path + ": use of closed network connection");
}

TEST_F(PosixUnixListener, AFileAtThePathFailsTheBindAndStays) {
    { std::ofstream(path) << "kept"; }
    auto opened = Listener::open(engine, path);
    ASSERT_FALSE(opened.ok());
    // A regular file at the path makes bind fail with EADDRINUSE; the expected text is built with
    // os_reason so it follows the system's own wording.
    EXPECT_EQ(opened.error().text(), "listen unix " + path + ": bind: " + os_reason(EADDRINUSE));
    // The file's content is read back to show the failed open neither removed nor overwrote it.
    std::ifstream file(path);
    std::string content;
    std::getline(file, content);
    EXPECT_EQ(content, "kept");
}

TEST_F(PosixUnixListener, AMissingDirectoryFailsTheBind) {
    // This directory is expected to be absent, so bind fails with the system's no-such-file text,
    // given here literally.
    const std::string nowhere = "/tmp/vorn-no-such-directory/quorlet.sock";
    auto opened = Listener::open(engine, nowhere);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), "listen unix " + nowhere + ": bind: No such file or directory");
}

}  // namespace
}  // namespace vorn::platform
