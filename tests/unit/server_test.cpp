// The serve loop and the shutdown, with listeners that fail on demand.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "http/server.hpp"
#include "io/asio_engine.hpp"
#include "io/listener.hpp"
#include "test_listener.hpp"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::TestListener;

class RecordingLog final : public DiagnosticLog {
public:
    void write_line(std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
        written_.notify_all();
    }

    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        written_.wait_for(lock, 5s, [&] { return lines_.size() >= count; });
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable written_;
    std::vector<std::string> lines_;
};

class NotFound final : public Handler {
public:
    void serve(const Request& request, Answer& answer) override {
        if (request.target == "/panic") throw std::runtime_error("boom");
        answer.set_status(404);
    }
};

using Engine = io::AsioEngine;
using Accepted = io::Accepted<Engine::Socket>;

// Fails its first accepts as told, then waits until it is closed.
class ScriptedListener {
public:
    ScriptedListener(int temporary_failures, bool then_fail_for_good)
        : temporary_failures_(temporary_failures), fail_for_good_(then_fail_for_good) {}

    io::Task<Accepted> accept(Engine& engine, Engine::Worker& target) {
        if (temporary_failures_ > 0) {
            --temporary_failures_;
            co_return Accepted{std::nullopt, platform::Error("accept unix /fake: Too many open files"), true};
        }
        if (fail_for_good_) co_return Accepted{std::nullopt, platform::Error("accept unix /fake: broken"), false};
        co_await UntilClosed{*this, engine, target};
        co_return Accepted{std::nullopt, platform::Error("accept unix /fake: use of closed network connection"), false};
    }

    platform::MaybeError close() {
        std::lock_guard lock(mutex_);
        ++closes_;
        if (closed_) return platform::Error("close unix /fake: use of closed network connection");
        closed_ = true;
        if (waiting_) {
            engine_->post(
                *worker_, [](void* task) { io::run_tasks(std::coroutine_handle<>::from_address(task)); },
                waiting_.address());
        }
        return std::nullopt;
    }

    int closes() {
        std::lock_guard lock(mutex_);
        return closes_;
    }

private:
    struct UntilClosed {
        ScriptedListener& listener;
        Engine& engine;
        Engine::Worker& worker;

        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> task) {
            std::lock_guard lock(listener.mutex_);
            if (listener.closed_) return false;
            listener.waiting_ = task;
            listener.engine_ = &engine;
            listener.worker_ = &worker;
            return true;
        }
        void await_resume() const noexcept {}
    };

    int temporary_failures_;
    bool fail_for_good_;
    std::mutex mutex_;
    bool closed_ = false;
    int closes_ = 0;
    std::coroutine_handle<> waiting_;
    Engine* engine_ = nullptr;
    Engine::Worker* worker_ = nullptr;
};

class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        server.set_handler(handler);
        server.set_diagnostic_log(log);
    }

    template <typename Listener>
    std::future<ServeOutcome> serve(Listener& listener) {
        return std::async(std::launch::async, [this, &listener] { return server.serve(listener); });
    }

    platform::MaybeError shut_down() {
        platform::Deadline deadline(3s);
        return server.shutdown(deadline);
    }

    Engine engine{2};
    NotFound handler;
    RecordingLog log;
    Server<Engine> server{engine};
};

TEST_F(ServerTest, TemporaryAcceptFailuresAreRetriedWithGrowingPauses) {
    ScriptedListener listener(10, false);
    auto served = serve(listener);
    const auto lines = log.wait_for(10);
    ASSERT_EQ(lines.size(), 10u);
    const char* pauses[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i],
                  std::string("http: Accept error: accept unix /fake: Too many open files; retrying in ") + pauses[i]);
    }
    EXPECT_EQ(shut_down(), std::nullopt);
    EXPECT_TRUE(served.get().stopped_by_shutdown());
    EXPECT_EQ(listener.closes(), 1);
}

TEST_F(ServerTest, AnyOtherAcceptFailureEndsServingAndClosesTheListener) {
    ScriptedListener listener(1, true);
    const auto outcome = serve(listener).get();
    ASSERT_FALSE(outcome.stopped_by_shutdown());
    EXPECT_EQ(outcome.failure->text(), "accept unix /fake: broken");
    EXPECT_EQ(listener.closes(), 1);
    EXPECT_EQ(log.wait_for(1).size(), 1u);
}

TEST_F(ServerTest, AStopBeforeServingMakesServingEndAtOnce) {
    ScriptedListener listener(0, false);
    EXPECT_EQ(shut_down(), std::nullopt);
    EXPECT_TRUE(serve(listener).get().stopped_by_shutdown());
    EXPECT_EQ(listener.closes(), 1);
}

TEST_F(ServerTest, AStopWhileAcceptingEndsServingQuietly) {
    ScriptedListener listener(0, false);
    auto served = serve(listener);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shut_down(), std::nullopt);
    EXPECT_TRUE(served.get().stopped_by_shutdown());
    EXPECT_EQ(listener.closes(), 1);
}

// A real socket for what needs a connection: the test listener.
class ServerOnSocket : public ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.opened());
        served = serve(listener);
    }

    void TearDown() override {
        shut_down();
        if (served.valid()) served.wait();
    }

    // Shuts down on a thread of its own under `deadline`; returns once the
    // listener is gone, which the shutdown does first.
    std::future<platform::MaybeError> begin_shutdown(std::chrono::milliseconds deadline) {
        auto result = std::async(std::launch::async, [this, deadline] {
            platform::Deadline limit(deadline);
            return server.shutdown(limit);
        });
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (!listener.gone() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(listener.gone());
        return result;
    }

    static std::string exchange(Client& client, std::string_view request) {
        client.send(request);
        return client.read_answer(2s);
    }

    TestListener listener{engine};
    std::future<ServeOutcome> served;
};

// The handler's answer as the last on its connection.
constexpr std::string_view last_answer =
    "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(ServerOnSocket, AFailureInAHandlerClosesOnlyItsConnection) {
    {
        Client failing(listener.endpoint());
        EXPECT_EQ(exchange(failing, "GET /panic HTTP/1.1\r\nHost: x\r\n\r\n"), "");
        const auto lines = log.wait_for(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("http: panic serving @: boom\n")) << lines[0];
        EXPECT_GT(lines[0].size(), std::string_view("http: panic serving @: boom\n").size());  // the trace follows
    }
    Client next(listener.endpoint());
    EXPECT_TRUE(exchange(next, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(ServerOnSocket, TheShutdownRemovesTheListenerAndClosesIdleConnections) {
    Client idle(listener.endpoint());
    EXPECT_TRUE(exchange(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_EQ(shut_down(), std::nullopt);
    EXPECT_TRUE(listener.gone());
    EXPECT_TRUE(served.get().stopped_by_shutdown());
    EXPECT_EQ(idle.read_until_closed(2s), "");  // the end of the stream, without an answer
    EXPECT_TRUE(idle.closed());
}

TEST_F(ServerOnSocket, ASilentNewConnectionMakesTheShutdownMissItsDeadline) {
    Client silent(listener.endpoint());
    std::this_thread::sleep_for(100ms);
    const auto stop = std::chrono::steady_clock::now();
    auto stopped = begin_shutdown(300ms);
    const auto failure = stopped.get();
    EXPECT_GE(std::chrono::steady_clock::now() - stop, 300ms);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), "context deadline exceeded");
    EXPECT_TRUE(served.get().stopped_by_shutdown());
}

// A request sent in two parts, with the shutdown begun between them.
struct SplitRequest {
    const char* name;
    std::string_view before_shutdown;
    std::string_view after;
};

void PrintTo(const SplitRequest& request, std::ostream* out) { *out << request.name; }

class RequestDuringTheShutdown : public ServerOnSocket, public ::testing::WithParamInterface<SplitRequest> {};

TEST_P(RequestDuringTheShutdown, GetsTheLastAnswerOnItsConnection) {
    Client client(listener.endpoint());
    client.send(GetParam().before_shutdown);
    std::this_thread::sleep_for(100ms);
    auto stopped = begin_shutdown(3s);
    client.send(GetParam().after);
    EXPECT_EQ(testing::mask_dates(client.read_until_closed(2s)), last_answer);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(stopped.get(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Each, RequestDuringTheShutdown,
                         ::testing::Values(SplitRequest{"OnANewConnection", "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
                                           SplitRequest{"WhoseBodyIsStillComing",
                                                        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234",
                                                        "56789"}),
                         [](const auto& request) { return std::string(request.param.name); });

}  // namespace
}  // namespace vorn::http
