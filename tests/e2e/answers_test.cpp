// What the real binary answers on its socket, byte for byte, and whether it
// keeps the connection open, closes it at once or closes it after a pause.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "exchanges.hpp"
#include "vorn_process.hpp"

namespace vorn::testing {
namespace {

const std::string compact = not_found(compact_body);

// One vorn for a whole suite; its orderly stop at the end also shows that
// no request wrote anything on standard output or standard error.
class ServedByOneVorn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::unlink(socket_path);
        vorn_ = std::make_unique<VornProcess>();
    }

    static void TearDownTestSuite() {
        vorn_->signal(SIGTERM);
        EXPECT_EQ(vorn_->wait_exit(), 0);
        EXPECT_EQ(vorn_->output(), "");
        EXPECT_EQ(vorn_->error(), "");
        EXPECT_FALSE(path_exists(socket_path));
        vorn_.reset();
    }

    static inline std::unique_ptr<VornProcess> vorn_;
};

class Answers : public ServedByOneVorn, public ::testing::WithParamInterface<Exchange> {};

TEST_P(Answers, Exchange) { expect_exchange({}, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, Answers, ::testing::ValuesIn(answer_exchanges()), case_name<Exchange>);

class Refusals : public ServedByOneVorn, public ::testing::WithParamInterface<Exchange> {};

TEST_P(Refusals, Exchange) { expect_exchange({}, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(refusal_exchanges()), case_name<Exchange>);

class Pipelining : public ServedByOneVorn, public ::testing::WithParamInterface<Pipeline> {};

TEST_P(Pipelining, AnswersInOrder) { expect_pipeline({}, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, Pipelining, ::testing::ValuesIn(pipelines()), case_name<Pipeline>);

// A request answered before the client has sent all of it, as a client
// that writes the whole request before it reads would find: the rest is sent
// once the answer has begun to arrive.
struct StillSending {
    const char* name;
    std::string first;  // enough for the answer
    std::string rest;
    std::string answer;
};

void PrintTo(const StillSending& sending, std::ostream* out) { *out << sending.name; }

class AnswersToClientsStillSending : public ServedByOneVorn, public ::testing::WithParamInterface<StillSending> {};

// The server reads and drops what comes after its last answer before it
// closes, so that the client's writes succeed and the close is no reset.
TEST_P(AnswersToClientsStillSending, TheRestIsTakenAndTheWholeAnswerRead) {
    const StillSending& sending = GetParam();
    Client client;
    client.send(sending.first);
    std::string received = client.read_answer();
    EXPECT_FALSE(received.empty()) << "no answer before the rest";
    EXPECT_TRUE(client.try_send(sending.rest)) << "the rest: " << std::strerror(errno);
    received += client.read_until_closed(pause_at_most);
    EXPECT_EQ(mask_dates(received), sending.answer);
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(client.wait_hang_up(pause_at_most));
    EXPECT_FALSE(client.reset());
}

// A POST head that announces `size` bytes of body, and the first 10,000 of them.
std::string post_start(std::string_view fields, std::size_t size) {
    return "POST / HTTP/1.1\r\n" + std::string(fields) + "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(10'000, 'b');
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswersToClientsStillSending,
    ::testing::Values(
        StillSending{"PostOf300000Bytes", post_start("Host: x\r\n", 300'000), std::string(290'000, 'b'),
                     not_found(compact_body, "close")},
        StillSending{"PostWithCloseAndA100kBBody", post_start("Host: x\r\nConnection: close\r\n", 100'000),
                     std::string(90'000, 'b'), not_found(compact_body, "close")},
        StillSending{"RefusalWithA100kBBody", post_start("", 100'000), std::string(90'000, 'b'),
                     refusal_with_text("400 Bad Request: missing required Host header")},
        StillSending{"HeadOverTheLimit", head_of_size(head_limit + 1), std::string(100'000, 'p') + "\r\n\r\n",
                     refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        StillSending{"OptionsStarWithA5000ByteBody",
                     "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(4096, 'b'),
                     std::string(5000 - 4096, 'b'), std::string(options_with_close)}),
    case_name<StillSending>);

class PipeliningTogether : public ServedByOneVorn {};

// Every answer is there for the first receive: none waits for anything.
TEST_F(PipeliningTogether, AnswersToOneWriteComeInOneReceive) {
    Client client;
    client.send(get("/") + "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + get("/?pretty"));
    EXPECT_EQ(mask_dates(client.receive_once()),
              compact + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n" + not_found(indented_body));
}

class PipeliningWithTheNextRequestUnfinished : public ServedByOneVorn {};

TEST_F(PipeliningWithTheNextRequestUnfinished, TheAnswerBeforeItIsNotHeldBack) {
    Client client;
    client.send(get("/") + "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
    EXPECT_EQ(mask_dates(client.read_answer()), compact) << "while the body is awaited";
    client.send("cd" + get("/") + "GET /?pre");
    EXPECT_EQ(mask_dates(client.read_answer()), compact);
    EXPECT_EQ(mask_dates(client.read_answer()), compact) << "while the head is awaited";
    client.send("tty HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(mask_dates(client.read_answer()), not_found(indented_body));
    EXPECT_FALSE(client.closed());
}

class AnswersToClientsThatLeave : public ServedByOneVorn {};

TEST_F(AnswersToClientsThatLeave, TheServerGoesOnQuietly) {
    for (const std::string& request :
         {get("/"), post_with_body(unread_body_limit), std::string("GET / HTTP/1.1\r\n")}) {
        Client leaving;
        leaving.send(request);
    }
    Client staying;
    staying.send(get("/"));
    EXPECT_EQ(mask_dates(staying.read_answer()), compact);
}

class AnswersToAHeadInPieces : public ServedByOneVorn {};

TEST_F(AnswersToAHeadInPieces, TheWholeHeadIsAnsweredOnce) {
    Client client;
    for (const std::string_view piece : {"GE", "T /?pre", "tty HTTP/1.1\r", "\nHost: x\r\n\r", "\n"}) {
        client.send(piece);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(mask_dates(client.read()), not_found(indented_body));
    EXPECT_FALSE(client.closed());
}

// Each test stops a vorn of its own.
class AnswersDuringTheStop : public ::testing::Test {
protected:
    void SetUp() override { ::unlink(socket_path); }
};

TEST_F(AnswersDuringTheStop, ARequestWhoseBodyIsStillComingGetsTheLastAnswer) {
    VornProcess vorn;
    Client client;
    // An answer first shows that serving has begun.
    client.send(get("/"));
    EXPECT_EQ(mask_dates(client.read_answer()), compact);
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
    std::this_thread::sleep_for(50ms);
    vorn.signal(SIGTERM);
    // The stop has begun once the socket file is gone.
    EXPECT_TRUE(wait_until_gone(socket_path));
    client.send("56789");
    EXPECT_EQ(mask_dates(client.read_until_closed()), not_found(compact_body, "close"));
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
}

TEST_F(AnswersDuringTheStop, AnAnnouncedBodyThatNeverComesDoesNotHoldTheStop) {
    VornProcess vorn;
    Client client;
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(unread_body_limit) + "\r\n\r\n");
    EXPECT_EQ(mask_dates(client.read_answer()), not_found(compact_body, "close"));
    vorn.signal(SIGTERM);
    EXPECT_EQ(vorn.wait_exit(), 0);
    EXPECT_EQ(vorn.output(), "");
    EXPECT_EQ(vorn.error(), "");
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
}

class Curl : public ServedByOneVorn {};

TEST_F(Curl, GetsTheCompactAnswer) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    FILE* curl = ::popen("curl --silent --include --unix-socket /tmp/quorlet.sock http://localhost/", "r");
    ASSERT_NE(curl, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, curl)) > 0;) output.append(buffer, n);
    const int status = ::pclose(curl);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "curl status " << status;
    EXPECT_EQ(mask_dates(output), compact);
}

}  // namespace
}  // namespace vorn::testing
