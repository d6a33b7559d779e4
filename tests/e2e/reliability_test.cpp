// The real binary under load and faults: many connections at once, clients
// that vanish or crawl, a stop under load, too few descriptors, storms of
// stop signals, and its memory over a long run. Every loop here is bounded
// in count and every wait in time.

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn_process.hpp"

namespace vorn::testing {
namespace {

const std::string request = "GET / HTTP/1.1\r\nHost: vorn\r\n\r\n";

std::string not_found(std::string_view connection_field = "") {
    return "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 24\r\n" +
           std::string(connection_field) + "\r\n{\"message\":\"Not Found\"}\n";
}

const std::string answer = not_found();
// The answer to a request read once the stop has begun.
const std::string last_answer = not_found("Connection: close\r\n");

// A POST whose head the server has certainly read and whose body is still
// to come. A GET goes ahead of it in the same write; the server reads both
// at once, and writes the GET's answer only when it waits for the rest of
// the POST's body, so that answer shows the POST's head has been read.
const std::string body_rest = "56789";

Client request_in_progress() {
    Client client;
    client.send(request + "POST / HTTP/1.1\r\nHost: vorn\r\nContent-Length: 10\r\n\r\n01234");
    EXPECT_EQ(mask_dates(client.read_answer()), answer);
    return client;
}

// The rest of the body: the POST's answer, the last on its connection.
void finish_request_in_progress(Client& client) {
    client.send(body_rest);
    EXPECT_EQ(mask_dates(client.read_until_closed()), last_answer);
    EXPECT_TRUE(client.closed());
}

rlimit descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

// Lets this process, and what it starts, hold `count` descriptors; raises
// the hard limit too where that is allowed.
bool allow_descriptors(rlim_t count) {
    rlimit limit = descriptor_limit();
    if (limit.rlim_cur >= count) return true;
    limit.rlim_cur = count;
    limit.rlim_max = std::max(limit.rlim_max, count);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::string proc_file(pid_t pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The soft and the hard limit on descriptors of another process.
std::pair<std::string, std::string> descriptor_limits_of(pid_t pid) {
    std::istringstream lines(proc_file(pid, "limits"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

std::size_t open_descriptors(pid_t pid) {
    DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(folder);
    return count;
}

// A figure in KiB from another process's status, such as "VmRSS" (resident
// memory) or "VmSize" (address space mapped).
long status_kib(pid_t pid, std::string_view field) {
    std::istringstream lines(proc_file(pid, "status"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(field) && line[field.size()] == ':') return std::stol(line.substr(field.size() + 1));
    return -1;
}

class Reliability : public ::testing::Test {
protected:
    void SetUp() override { ::unlink(socket_path); }
    void TearDown() override { ::unlink(socket_path); }

    // An orderly stop that wrote nothing.
    static void expect_quiet_stop(VornProcess& vorn) {
        vorn.signal(SIGTERM);
        EXPECT_EQ(vorn.wait_exit(), 0);
        EXPECT_EQ(vorn.output(), "");
        EXPECT_EQ(vorn.error(), "");
    }
};

TEST_F(Reliability, TenThousandKeptAliveConnectionsAreServedAndAllClosedAtTheStop) {
    constexpr std::size_t connections = 10'000;
    ASSERT_TRUE(allow_descriptors(connections + 100)) << "this test needs " << connections + 100 << " descriptors";
    VornProcess vorn;

    std::vector<Client> clients;
    clients.reserve(connections);
    for (std::size_t i = 0; i < connections; ++i) {
        clients.emplace_back();
        ASSERT_TRUE(clients.back().connected());
    }
    // All of them have their request in before the first answer is read.
    for (auto& client : clients) client.send(request);
    // Counted up to the first that fails, so that a fault shows at once.
    std::size_t served = 0;
    while (served < connections && mask_dates(clients[served].read_answer()) == answer) ++served;
    EXPECT_EQ(served, connections);

    vorn.signal(SIGTERM);
    std::size_t closed = 0;
    while (closed < connections && clients[closed].read_until_closed(3s).empty() && clients[closed].closed()) ++closed;
    EXPECT_EQ(closed, connections);
    // Status 0: the stop closed every idle connection within its deadline.
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
}

TEST_F(Reliability, StartedWithALowSoftDescriptorLimitItServesMoreConnectionsThanThatLimit) {
    constexpr rlim_t low_soft_limit = 64;
    constexpr std::size_t connections = 200;
    ASSERT_TRUE(allow_descriptors(connections + 100));
    const rlimit own = descriptor_limit();
    ASSERT_GT(own.rlim_max, connections + 100);
    rlimit low = own;
    low.rlim_cur = low_soft_limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    VornProcess vorn;  // inherits the low soft limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    const auto [soft, hard] = descriptor_limits_of(vorn.pid());
    ASSERT_EQ(hard, std::to_string(own.rlim_max));
    ASSERT_EQ(soft, hard);

    std::vector<Client> clients(connections);
    for (auto& client : clients) client.send(request);
    std::size_t served = 0;
    while (served < connections && mask_dates(clients[served].read_answer()) == answer) ++served;
    EXPECT_EQ(served, connections);
    expect_quiet_stop(vorn);
}

TEST_F(Reliability, ClientsThatVanishMidHeadMidBodyOrMidAnswerLeaveServingAsItWas) {
    struct Vanishing {
        const char* when;
        std::string sent;
        bool answering;  // it leaves once the server has begun to answer
    };
    std::string many_requests;
    // Far more answers than the socket holds, so the server is mid-answer.
    for (int i = 0; i < 4'000; ++i) many_requests += request;
    const std::vector<Vanishing> vanishings = {
        {"mid-head", "GET / HTTP/1.1\r\nHost: vo", false},
        {"mid-body", "POST / HTTP/1.1\r\nHost: vorn\r\nContent-Length: 100\r\n\r\n0123456789", false},
        {"mid-answer", many_requests, true},
    };
    VornProcess vorn;
    Client kept_alive;
    for (int round = 0; round < 10; ++round) {
        for (const auto& vanishing : vanishings) {
            SCOPED_TRACE(vanishing.when);
            {
                Client leaving;
                leaving.send(vanishing.sent);
                if (vanishing.answering) {
                    EXPECT_FALSE(leaving.receive_once().empty());
                }
            }
            kept_alive.send(request);
            EXPECT_EQ(mask_dates(kept_alive.read_answer()), answer);
            Client next;
            next.send(request);
            EXPECT_EQ(mask_dates(next.read_answer()), answer);
        }
    }
    // Nothing was written about the clients that left.
    expect_quiet_stop(vorn);
}

TEST_F(Reliability, AHeadSentOneByteAtATimeHoldsUpNoOtherClient) {
    const std::string slow_head = "GET /?pretty HTTP/1.1\r\nHost: vorn\r\nUser-Agent: one byte at a time\r\n\r\n";
    VornProcess vorn;
    Client slow;
    Client kept_alive;
    for (std::size_t i = 0; i < slow_head.size(); ++i) {
        slow.send(slow_head.substr(i, 1));
        // Between any two of its bytes, others are answered in full.
        kept_alive.send(request);
        EXPECT_EQ(mask_dates(kept_alive.read_answer()), answer);
        Client fresh;
        fresh.send(request);
        EXPECT_EQ(mask_dates(fresh.read_answer()), answer);
        if (i + 1 < slow_head.size()) {
            EXPECT_EQ(slow.read(0ms), "") << "answered before its head was complete";
        }
    }
    EXPECT_EQ(mask_dates(slow.read_answer()),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 29\r\n\r\n"
              "{\n  \"message\": \"Not Found\"\n}\n");
    expect_quiet_stop(vorn);
}

TEST_F(Reliability, AStopUnderLoadAnswersEveryRequestWhoseHeadArrivedBeforeIt) {
    constexpr int loaders = 16;
    constexpr int in_progress_count = 32;
    constexpr int most_requests = 100'000;
    VornProcess vorn;
    std::vector<Client> in_progress;
    for (int i = 0; i < in_progress_count; ++i) in_progress.push_back(request_in_progress());

    // Each loader sends request after request on its kept-alive connection
    // until the stop closes it: before the stop every answer is whole and
    // plain, then at most one whole answer with "Connection: close" comes,
    // or the request finds its idle connection closed without an answer.
    struct Tally {
        int answered = 0;
        int answered_last = 0;
        int unanswered = 0;
        std::string unexpected;
    };
    std::vector<Tally> tallies(loaders);
    std::atomic<int> loading{0};
    std::vector<std::thread> threads;
    for (auto& tally : tallies) {
        threads.emplace_back([&tally, &loading] {
            Client client;
            for (int n = 0; n < most_requests; ++n) {
                if (!client.try_send(request)) {
                    ++tally.unanswered;
                    return;
                }
                const std::string got = mask_dates(client.read_answer());
                if (got == answer) {
                    if (tally.answered++ == 0) ++loading;
                } else if (got == last_answer) {
                    ++tally.answered_last;
                    if (!client.read_until_closed().empty() || !client.closed())
                        tally.unexpected = "bytes after the last answer";
                    return;
                } else if (got.empty() && client.closed()) {
                    ++tally.unanswered;
                    return;
                } else {
                    tally.unexpected = got;
                    return;
                }
            }
            tally.unexpected = "never stopped";
        });
    }
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (loading < loaders && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(loading.load(), loaders);
    std::this_thread::sleep_for(100ms);

    vorn.signal(SIGTERM);
    EXPECT_TRUE(wait_until_gone(socket_path));  // the stop has begun
    for (auto& client : in_progress) finish_request_in_progress(client);
    for (auto& thread : threads) thread.join();

    for (const auto& tally : tallies) {
        EXPECT_EQ(tally.unexpected, "");
        EXPECT_GT(tally.answered, 0);
        EXPECT_EQ(tally.answered_last + tally.unanswered, 1);
    }
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
}

// Whether every worker of the server has served a connection before the
// descriptors run out, or the server has only just started.
class DescriptorExhaustion : public Reliability, public ::testing::WithParamInterface<bool> {};

TEST_P(DescriptorExhaustion, PausesAcceptingEachTimeLongerAndRecovers) {
    VornProcess vorn;
    Client kept_alive;
    kept_alive.send(request);
    ASSERT_EQ(mask_dates(kept_alive.read_answer()), answer);
    if (GetParam()) {
        // Connections are handed to the workers in turn: one for each, and more.
        cpu_set_t processors;
        ASSERT_EQ(::sched_getaffinity(vorn.pid(), sizeof processors, &processors), 0);
        std::vector<Client> each_worker(2 * static_cast<std::size_t>(CPU_COUNT(&processors)));
        for (auto& client : each_worker) client.send(request);
        for (auto& client : each_worker) ASSERT_EQ(mask_dates(client.read_answer()), answer);
    }
    // Room for a few more connections, then none.
    const rlim_t room = open_descriptors(vorn.pid()) + 4;
    const rlimit low{room, room};
    ASSERT_EQ(::prlimit(vorn.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<Client> served;
    std::optional<Client> waiting;
    for (int i = 0; i < 16 && !waiting; ++i) {
        Client client;
        client.send(request);
        if (mask_dates(client.read_answer(500ms)) == answer) served.push_back(std::move(client));
        else waiting.emplace(std::move(client));
    }
    ASSERT_TRUE(waiting) << "every connection was accepted";
    // Connections already open are served while accepting fails.
    kept_alive.send(request);
    EXPECT_EQ(mask_dates(kept_alive.read_answer()), answer);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(waiting->read(0ms), "");
    EXPECT_FALSE(waiting->closed());

    served.clear();
    EXPECT_EQ(mask_dates(waiting->read_answer()), answer);
    Client after;
    after.send(request);
    EXPECT_EQ(mask_dates(after.read_answer()), answer);

    vorn.signal(SIGTERM);
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.error(), "");
    // 5 ms first, then twice the pause before, never more than 1 s.
    const std::string line_start =
        "vorn: http: Accept error: accept unix /tmp/quorlet.sock: accept: Too many open files; retrying in ";
    const std::vector<std::string> pauses = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms"};
    std::istringstream lines(vorn.output());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const std::string pause = count < pauses.size() ? pauses[count] : "1s";
        EXPECT_EQ(line, line_start + pause);
    }
    EXPECT_GE(count, 6u) << vorn.output();
}

INSTANTIATE_TEST_SUITE_P(Reliability, DescriptorExhaustion, ::testing::Bool(), [](const auto& warmed) {
    return warmed.param ? "AfterEveryWorkerHasServed" : "RightAfterTheStart";
});

TEST_F(Reliability, ABurstOfAHundredTerminationSignalsGivesOneStop) {
    VornProcess vorn;
    Client busy = request_in_progress();
    for (int i = 0; i < 100; ++i) vorn.signal(SIGTERM);
    EXPECT_TRUE(wait_until_gone(socket_path));
    // Still running after the burst: the request in progress is answered.
    finish_request_in_progress(busy);
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
}

TEST_F(Reliability, StopSignalsDuringTheStopDoNotEndTheProcessEarly) {
    VornProcess vorn;
    Client busy = request_in_progress();
    vorn.signal(SIGTERM);
    ASSERT_TRUE(wait_until_gone(socket_path));
    for (int i = 0; i < 50; ++i) {
        vorn.signal(i % 2 == 0 ? SIGINT : SIGTERM);
        std::this_thread::sleep_for(2ms);
    }
    finish_request_in_progress(busy);
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
}

TEST_F(Reliability, MemoryStaysFlatOverALongRunAfterWarmUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own bookkeeping grows the process; memory is measured on a plain build";
#endif
    constexpr int warm_up_rounds = 10;
    constexpr int measured_rounds = 100;
    VornProcess vorn;
    // Fifty connections at once, ten requests each, then all closed.
    const auto serve_a_round = [] {
        std::vector<Client> clients(50);
        for (int n = 0; n < 10; ++n) {
            for (auto& client : clients) client.send(request);
            for (auto& client : clients) ASSERT_EQ(mask_dates(client.read_answer()), answer);
        }
    };
    for (int i = 0; i < warm_up_rounds; ++i) serve_a_round();
    const long warm = status_kib(vorn.pid(), "VmRSS");
    for (int i = 0; i < measured_rounds; ++i) serve_a_round();
    const long after = status_kib(vorn.pid(), "VmRSS");
    EXPECT_LE(after, warm + 1024) << warm << " KiB after warm-up, " << after << " KiB after " << measured_rounds * 500
                                  << " more requests";
    expect_quiet_stop(vorn);
}

TEST_F(Reliability, AConnectionThatCannotGetMemoryIsClosedAloneAndTheServiceGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves far more address space than the cap";
#endif
    constexpr std::size_t address_space = 400 * 1024 * 1024;
    VornProcess vorn({.address_space_limit = address_space});
    // Short of the head limit and without its end, so that the server keeps all of it.
    const std::string partial_head = "GET / HTTP/1.1\r\nHost: vorn\r\nPadding: " + std::string(1'040'000, 'p');
    const auto mapped = static_cast<std::size_t>(status_kib(vorn.pid(), "VmSize")) * 1024;
    ASSERT_LT(mapped, address_space);
    // More of them than the address space left could hold.
    std::vector<Client> holders((address_space - mapped) / partial_head.size() + 16);
    // The server may close some of them before their head is all sent.
    for (auto& holder : holders) holder.try_send(partial_head);

    Client fresh;
    fresh.send(request);
    EXPECT_EQ(mask_dates(fresh.read_answer()), answer);
    holders.clear();
    expect_quiet_stop(vorn);
    EXPECT_FALSE(path_exists(socket_path));
}

}  // namespace
}  // namespace vorn::testing
