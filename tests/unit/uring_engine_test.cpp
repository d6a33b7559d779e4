// The io_uring engine's own edge cases, which the end-to-end tests rarely
// reach: a worker out of receive buffers, a close behind a pending send, a
// read's limit, posts from other threads. Each test serves one end of a
// socket pair on a one-worker engine and drives the other end itself.

#if VORN_HAS_URING

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/uring_engine.hpp"

namespace vorn::io {
namespace {

using namespace std::chrono_literals;
using Engine = UringEngine;

// Waits for one operation's end, which it records with where it ran.
struct Awaited : Completion {
    Awaited() noexcept : Completion(&finished) {}
    // Set as the Completion's callback, so it runs where the engine ends the operation. It records
    // that thread and fulfils the promise.
    static void finished(Completion& waiting, Transfer result) noexcept {
        auto& self = static_cast<Awaited&>(waiting);
        self.thread = std::this_thread::get_id();
        self.ended.set_value(result);
    }
    // Blocks until finished has run. A promise yields its future only once, so each Awaited is
    // asked at most once.
    Transfer get() { return ended.get_future().get(); }

    std::promise<Transfer> ended;
    std::thread::id thread;
};

void send_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // An ASSERT here returns only from send_all, not from the calling test, which then goes
        // on.
        ASSERT_GT(sent, 0);
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything that `descriptor` receives until the end of its input.
std::string receive_to_end(int descriptor) {
    std::string received;
    std::array<char, 65536> room;
    for (;;) {
        const ssize_t count = ::recv(descriptor, room.data(), room.size(), 0);
        // Zero is the end of input; a failure also stops, with what arrived so far.
        if (count <= 0) return received;
        received.append(room.data(), static_cast<std::size_t>(count));
    }
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Letters cycle a to z, so a lost, doubled or reordered chunk shows as a mismatch.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

class UringEngineTest : public ::testing::Test {
protected:
    void start(Engine::ReceiveBuffers buffers = {}) {
        // GTEST_SKIP returns only from start and leaves engine empty, which is why each test
        // checks engine and TearDown does nothing without one.
        if (!Engine::granted()) GTEST_SKIP() << "this kernel grants no io_uring engine";
        engine.emplace(1, buffers);
        engine->start();
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        served_descriptor = pair[0];
        client = pair[1];
        // Only pair[0] goes to worker 0. The test thread drives the client end with plain blocking
        // calls.
        auto adopted = Engine::Socket::adopt(engine->worker(0), served_descriptor);
        ASSERT_TRUE(adopted);
        socket.emplace(std::move(*adopted));
    }
    void TearDown() override {
        if (!engine) return;
        // The socket is destroyed on its worker while the engine still runs; only then is the
        // engine reset.
        on_worker([this] { socket.reset(); });
        engine.reset();
        ::close(client);
    }

    // Runs `step` on the worker and waits for it.
    void on_worker(std::function<void()> step) {
        std::promise<void> done;
        // References to locals are enough: on_worker does not return until the posted function has
        // set done.
        struct Job {
            std::function<void()>& step;
            std::promise<void>& done;
        } job{step, done};
        engine->post(
            engine->worker(0),
            [](void* argument) {
                auto& posted = *static_cast<Job*>(argument);
                posted.step();
                posted.done.set_value();
            },
            &job);
        done.get_future().wait();
    }

    std::optional<Engine> engine;
    std::optional<Engine::Socket> socket;
    int served_descriptor = -1;
    int client = -1;
};

TEST_F(UringEngineTest, AWorkerOutOfReceiveBuffersReceivesAgainAndLosesNothing) {
    // Two small buffers: what arrives while no read waits takes both, and the
    // multishot receive ends for want of more.
    start({2, 64});
    // start skipped, so there is nothing to drive.
    if (!engine) return;
    std::array<char, 100> room;
    Awaited first;
    on_worker([&] { socket->read(room, first); });
    send_all(client, "x");
    // The one read that waits takes "x". After it, arriving bytes go to the two 64-byte buffers.
    ASSERT_EQ(first.get().bytes, 1u);

    const std::string payload = pattern(1000);
    send_all(client, payload);
    ::shutdown(client, SHUT_WR);
    // Lets all 1000 bytes and the end of input arrive while no read waits, far more than 2 × 64
    // bytes of buffers.
    std::this_thread::sleep_for(100ms);

    std::string received;
    for (;;) {
        Awaited next;
        on_worker([&] { socket->read(room, next); });
        const Transfer result = next.get();
        ASSERT_FALSE(result.failed);
        // Each read must go on from where the last stopped, until the end of input, with every
        // byte in order.
        if (result.end_of_input()) break;
        received.append(room.data(), result.bytes);
    }
    EXPECT_EQ(received, payload);
}

TEST_F(UringEngineTest, ACloseWaitsForThePendingSendAndKeepsItsDescriptorUntilThen) {
    start();
    if (!engine) return;
    // Far more than the socket holds: the send waits for the client to read.
    const std::string answer = pattern(4 << 20);
    Awaited written;
    bool closed_inside = false;
    on_worker([&] {
        socket->write(answer, written);
        // The close comes in the same worker step as the write, while the send is still pending.
        socket->close();
        closed_inside = true;
    });
    ASSERT_TRUE(closed_inside);
    // Gives a close that did not wait time to release the descriptor before the check below.
    std::this_thread::sleep_for(50ms);
    // Still open, so its number cannot have gone to another socket.
    EXPECT_NE(::fcntl(served_descriptor, F_GETFD), -1);

    // The client reads everything. receive_to_end returns only at the end of input, which comes
    // once the send ends and the close goes through.
    EXPECT_EQ(receive_to_end(client), answer);
    const Transfer result = written.get();
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.bytes, answer.size());
}

TEST_F(UringEngineTest, APendingReadFailsAfterTheCloseNotInsideIt) {
    start();
    if (!engine) return;
    std::array<char, 16> room;
    Awaited reading;
    bool in_close = false;
    // Starts true, so only the false assigned on the worker can pass.
    bool ended_in_close = true;
    on_worker([&] { socket->read(room, reading); });
    on_worker([&] {
        in_close = true;
        socket->close();
        in_close = false;
    });
    const Transfer result = reading.get();
    on_worker([&] { ended_in_close = in_close; });
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(ended_in_close);
}

TEST_F(UringEngineTest, AReadWithALimitFailsOnceItPassesAndEndsWithBytesInTime) {
    start();
    if (!engine) return;
    std::array<char, 16> room;
    Awaited silent;
    const auto begun = std::chrono::steady_clock::now();
    on_worker([&] { socket->read_for(room, 50ms, silent); });
    // Nothing is sent, so the read can only end by failing when its 50 ms pass. The check below
    // shows it did not fail early.
    EXPECT_TRUE(silent.get().failed);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 50ms);

    Awaited answered;
    on_worker([&] { socket->read_for(room, 5000ms, answered); });
    // The data comes about 20 ms in, well inside the 5000 ms limit, so the read ends with the
    // bytes.
    std::this_thread::sleep_for(20ms);
    send_all(client, "late");
    const Transfer result = answered.get();
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(std::string(room.data(), result.bytes), "late");
}

TEST_F(UringEngineTest, PostsFromOtherThreadsRunOnTheWorkerEachThreadsInItsOrder) {
    start();
    if (!engine) return;
    constexpr std::size_t posters = 3;
    constexpr int posts_each = 2000;
    std::thread::id worker_thread;
    on_worker([&] { worker_thread = std::this_thread::get_id(); });

    struct Tally {
        std::thread::id worker_thread;
        std::array<int, posters> last_seen{};
        int out_of_order = 0;
        int elsewhere = 0;
        int count = 0;
        std::promise<void> all_ran;
    } tally;
    tally.worker_thread = worker_thread;
    // −1 for each poster, so each poster's first run must carry sequence 0.
    tally.last_seen.fill(-1);
    struct Post {
        Tally* tally;
        std::size_t poster;
        int sequence;
    };
    std::vector<std::vector<Post>> posts(posters);
    for (std::size_t poster = 0; poster < posters; ++poster) {
        // Every Post is in place before any thread starts, so the addresses handed to post stay
        // fixed. The test waits for all runs, so each Post outlives its run.
        for (int sequence = 0; sequence < posts_each; ++sequence) posts[poster].push_back({&tally, poster, sequence});
    }
    std::vector<std::thread> threads;
    for (std::size_t poster = 0; poster < posters; ++poster) {
        threads.emplace_back([&, poster] {
            for (Post& post : posts[poster]) {
                engine->post(
                    engine->worker(0),
                    [](void* argument) {
                        const auto& ran = *static_cast<Post*>(argument);
                        Tally& seen = *ran.tally;
                        if (std::this_thread::get_id() != seen.worker_thread) ++seen.elsewhere;
                        // Within one poster, sequences must arrive one after another; runs from
                        // different posters may interleave.
                        if (seen.last_seen[ran.poster] + 1 != ran.sequence) ++seen.out_of_order;
                        seen.last_seen[ran.poster] = ran.sequence;
                        // The 3 × 2000 = 6000th run fulfils the promise.
                        if (++seen.count == static_cast<int>(posters) * posts_each) seen.all_ran.set_value();
                    },
                    &post);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Bounded at 10 s, so a lost post fails the test instead of hanging it.
    ASSERT_EQ(tally.all_ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(tally.out_of_order, 0);
    EXPECT_EQ(tally.elsewhere, 0);
}

}  // namespace
}  // namespace vorn::io

#endif
