// The Unix listener and the removal of its path, on sockets of their own.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "io/engines.hpp"
#include "io/listener.hpp"
#include "platform/system.hpp"
#include "unix_socket.hpp"

namespace vorn::platform {
namespace {

using namespace std::chrono_literals;
using io::Listener;

bool exists(const std::string& path) {
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0;
}

// On each engine that this build has.
template <typename Engine>
class ListenerOnEngine : public ::testing::Test {
protected:
    using Accepted = io::Accepted<typename Engine::Socket>;

    void SetUp() override {
#if VORN_HAS_URING
        if constexpr (std::is_same_v<Engine, io::UringEngine>) {
            if (!Engine::granted()) GTEST_SKIP() << "this kernel grants no io_uring engine";
        }
#endif
        ::unlink(path.c_str());
        engine.emplace(1);
        engine->start();
    }
    void TearDown() override { ::unlink(path.c_str()); }

    std::unique_ptr<Listener> open_listener() {
        auto opened = Listener::open(*engine, path);
        if (!opened.ok()) ADD_FAILURE() << opened.error().text();
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }

    // Starts one accept on the engine's worker.
    std::future<Accepted> start_accept(Listener& listener) {
        auto accepting = std::make_unique<Accepting>(listener, *engine);
        auto accepted = accepting->done.get_future();
        engine->post(
            engine->worker(0),
            [](void* argument) { run(std::unique_ptr<Accepting>(static_cast<Accepting*>(argument))).start(); },
            accepting.release());
        return accepted;
    }

    struct Accepting {
        Accepting(Listener& accepted_on, Engine& on) : listener(accepted_on), engine(on) {}
        Listener& listener;
        Engine& engine;
        std::promise<Accepted> done;
    };
    static io::Detached run(std::unique_ptr<Accepting> accepting) {
        auto accepted = co_await accepting->engine.accept(accepting->listener, accepting->engine.worker(0));
        accepting->done.set_value(std::move(accepted));
    }

    std::optional<Engine> engine;
    const std::string path = "/tmp/vorn-listener-test-" + std::to_string(::getpid()) + ".sock";
};

#if VORN_HAS_URING
using Engines = ::testing::Types<io::AsioEngine, io::UringEngine>;
#else
using Engines = ::testing::Types<io::AsioEngine>;
#endif
TYPED_TEST_SUITE(ListenerOnEngine, Engines);

// What does not depend on the engine.
using UnixListenerTest = ListenerOnEngine<io::AsioEngine>;

TYPED_TEST(ListenerOnEngine, FirstCloseRemovesTheFileLaterClosesReportIt) {
    auto listener = this->open_listener();
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->address(), this->path);
    EXPECT_TRUE(exists(this->path));

    EXPECT_EQ(listener->close(), std::nullopt);
    EXPECT_FALSE(exists(this->path));
    const auto again = listener->close();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text(), "close unix " + this->path + ": use of closed network connection");
}

TYPED_TEST(ListenerOnEngine, ClosesFromTwoThreadsAtOnceCloseOnce) {
    for (int round = 0; round < 50; ++round) {
        auto listener = this->open_listener();
        ASSERT_NE(listener, nullptr);
        std::atomic<int> ready{0};
        MaybeError results[2];
        auto close = [&](int which) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            results[which] = listener->close();
        };
        std::thread first(close, 0);
        std::thread second(close, 1);
        first.join();
        second.join();
        EXPECT_NE(results[0].has_value(), results[1].has_value());
        EXPECT_FALSE(exists(this->path));
    }
}

TYPED_TEST(ListenerOnEngine, AWaitingAcceptFailsWithTheClosedFailure) {
    auto listener = this->open_listener();
    ASSERT_NE(listener, nullptr);
    auto waiting = this->start_accept(*listener);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    listener->close();
    const typename TestFixture::Accepted accepted = waiting.get();
    EXPECT_FALSE(accepted.socket);
    ASSERT_TRUE(accepted.failure);
    EXPECT_EQ(accepted.failure->text(), "accept unix " + this->path + ": use of closed network connection");
    EXPECT_FALSE(accepted.temporary);
}

TYPED_TEST(ListenerOnEngine, AcceptsAConnection) {
    auto listener = this->open_listener();
    ASSERT_NE(listener, nullptr);
    const int client = vorn::testing::connect_unix(this->path);
    ASSERT_GE(client, 0);
    const typename TestFixture::Accepted accepted = this->start_accept(*listener).get();
    EXPECT_TRUE(accepted.socket);
    EXPECT_FALSE(accepted.failure);
    ::close(client);
}

TEST_F(UnixListenerTest, AFileAtThePathFailsTheBindAndStays) {
    { std::ofstream(path) << "kept"; }
    auto opened = Listener::open(*engine, path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), "listen unix " + path + ": bind: " + os_reason(EADDRINUSE));
    std::ifstream file(path);
    std::string content;
    std::getline(file, content);
    EXPECT_EQ(content, "kept");
}

TEST_F(UnixListenerTest, AMissingDirectoryFailsTheBind) {
    const std::string nowhere = "/tmp/vorn-no-such-directory/quorlet.sock";
    auto opened = Listener::open(*engine, nowhere);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), "listen unix " + nowhere + ": bind: No such file or directory");
}

TEST_F(UnixListenerTest, RemovePathTakesAFileAReadOnlyFileAndAnEmptyDirectory) {
    { std::ofstream(path) << "x"; }
    remove_path(path);
    EXPECT_FALSE(exists(path));

    { std::ofstream(path) << "x"; }
    ::chmod(path.c_str(), 0444);
    remove_path(path);
    EXPECT_FALSE(exists(path));

    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    remove_path(path);
    EXPECT_FALSE(exists(path));

    remove_path(path);  // nothing there: ignored
    EXPECT_FALSE(exists(path));
}

TEST_F(UnixListenerTest, RemovePathLeavesADirectoryThatIsNotEmpty) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    const std::string inside = path + "/file";
    { std::ofstream(inside) << "x"; }
    remove_path(path);
    EXPECT_TRUE(exists(inside));
    ::unlink(inside.c_str());
    ::rmdir(path.c_str());
}

}  // namespace
}  // namespace vorn::platform
