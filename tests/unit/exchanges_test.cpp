// The exchanges that the real binary's tests make, made with a server in this
// process: the service's handler on two workers, served on the test listener,
// so that they run under Wine too.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "exchanges.hpp"
#include "http/server.hpp"
#include "io/asio_engine.hpp"
#include "test_listener.hpp"
#include "web/service.hpp"

namespace vorn::testing {
namespace {

using Engine = io::AsioEngine;

// Keeps what the server writes, which no exchange may make it write.
class KeptLog final : public http::DiagnosticLog {
public:
    void write_line(std::string_view text) override {
        std::lock_guard lock(mutex_);
        written_ += text;
        written_ += '\n';
    }
    std::string written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::string written_;
};

// One server for a whole suite; its orderly shutdown at the end also shows
// that no exchange wrote anything in the diagnostic log.
class ServedInProcess : public ::testing::Test {
protected:
    struct Serving {
        Serving() {
            server.set_handler(service);
            server.set_diagnostic_log(log);
            served = std::async(std::launch::async, [this] { return server.serve(listener); });
        }

        Engine engine{2};
        web::Service service;
        KeptLog log;
        http::Server<Engine> server{engine};
        TestListener listener{engine};
        std::future<http::ServeOutcome> served;
    };

    static void SetUpTestSuite() { serving_ = std::make_unique<Serving>(); }

    static void TearDownTestSuite() {
        platform::Deadline deadline(3s);
        EXPECT_EQ(serving_->server.shutdown(deadline), std::nullopt);
        EXPECT_TRUE(serving_->served.get().stopped_by_shutdown());
        EXPECT_EQ(serving_->log.written(), "");
        EXPECT_TRUE(serving_->listener.gone());
        serving_.reset();
    }

    static Endpoint endpoint() { return serving_->listener.endpoint(); }

    static inline std::unique_ptr<Serving> serving_;
};

class InProcessAnswers : public ServedInProcess, public ::testing::WithParamInterface<Exchange> {};

TEST_P(InProcessAnswers, Exchange) { expect_exchange(endpoint(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, InProcessAnswers, ::testing::ValuesIn(answer_exchanges()), case_name<Exchange>);

class InProcessRefusals : public ServedInProcess, public ::testing::WithParamInterface<Exchange> {};

TEST_P(InProcessRefusals, Exchange) { expect_exchange(endpoint(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, InProcessRefusals, ::testing::ValuesIn(refusal_exchanges()), case_name<Exchange>);

class InProcessPipelining : public ServedInProcess, public ::testing::WithParamInterface<Pipeline> {};

TEST_P(InProcessPipelining, AnswersInOrder) { expect_pipeline(endpoint(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, InProcessPipelining, ::testing::ValuesIn(pipelines()), case_name<Pipeline>);

}  // namespace
}  // namespace vorn::testing
