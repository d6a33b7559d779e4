// The clients people point at such a server, each on the real binary: curl,
// Python's http.client and Node.js's http module. Every case is tried many
// times on fresh connections, since a close that races the client's writes
// fails only in some of the tries.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_process.hpp"

namespace vorn::testing {
namespace {

constexpr int tries = 30;

struct Ran {
    int status;
    std::string output;  // standard output and standard error together
};

Ran run_shell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

// Each test serves its client on a vorn of its own, and stops it in order at the end.
class RealClients : public ::testing::Test {
protected:
    void SetUp() override {
        ::unlink(socket_path);
        vorn_.emplace();
    }

    void TearDown() override {
        vorn_->signal(SIGTERM);
        EXPECT_EQ(vorn_->wait_exit(), 0);
        EXPECT_EQ(vorn_->output(), "");
        EXPECT_EQ(vorn_->error(), "");
        EXPECT_FALSE(path_exists(socket_path));
    }

private:
    std::optional<VornProcess> vorn_;
};

// Runs a script that tries every case itself and prints nothing when all pass.
void expect_script_passes(std::string_view interpreter, std::string_view script) {
    const Ran ran = run_shell(std::string(interpreter) + " " CLIENTS_DIR "/" + std::string(script) + " " + socket_path +
                              " " + std::to_string(tries));
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output, "");
}

TEST_F(RealClients, PythonHttpClient) { expect_script_passes("python3", "http_client_check.py"); }

TEST_F(RealClients, NodeHttp) { expect_script_passes("node", "node_http_check.js"); }

const std::string compact =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 24\r\n\r\n"
    "{\"message\":\"Not Found\"}\n";
const std::string indented =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 29\r\n\r\n"
    "{\n  \"message\": \"Not Found\"\n}\n";
const std::string compact_with_close =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 24\r\n"
    "Connection: close\r\n\r\n{\"message\":\"Not Found\"}\n";

// One transfer of a curl command: its options and its URLs. curl writes the
// whole answer, head included, then "[0]" when it reused a connection and
// "[1]" when it opened one.
std::string transfer(std::string_view options, std::string_view urls) {
    return "--silent --show-error --include --max-time 5 --unix-socket " + std::string(socket_path) +
           " --write-out '[%{num_connects}]' " + std::string(options) + " " + std::string(urls);
}

struct CurlCase {
    const char* name;
    std::string transfers;  // joined by --next
    std::size_t body_size;  // bytes of body to POST; 0 for none
    std::string output;     // with "<date>" for each Date value
};

// The body comes on curl's standard input and is sent as it is.
std::string curl_command(const CurlCase& curl_case) {
    if (curl_case.body_size == 0) return "curl " + curl_case.transfers;
    return "head -c " + std::to_string(curl_case.body_size) + " /dev/zero | tr '\\0' b | curl --data-binary @- " +
           curl_case.transfers;
}

TEST_F(RealClients, Curl) {
    const std::vector<CurlCase> cases = {
        {"keep-alive over five requests",
         transfer("",
                  "http://localhost/ 'http://localhost/?pretty' http://localhost/ 'http://localhost/?pretty' "
                  "http://localhost/"),
         0, compact + "[1]" + indented + "[0]" + compact + "[0]" + indented + "[0]" + compact + "[0]"},
        {"a HEAD between GETs",
         transfer("", "http://localhost/") + " --next " + transfer("--head", "http://localhost/") + " --next " +
             transfer("", "'http://localhost/?pretty'"),
         0, compact + "[1]" + "HTTP/1.1 404 Not Found\r\nDate: <date>\r\n\r\n[0]" + indented + "[0]"},
        {"a POST of 300,000 bytes", transfer("", "http://localhost/"), 300'000, compact_with_close + "[1]"},
        {"a POST with Connection: close and 100 kB", transfer("--header 'Connection: close'", "http://localhost/"),
         100'000, compact_with_close + "[1]"},
        // An empty "Host:" makes curl send no Host line.
        {"a refusal with a 100 kB body", transfer("--header 'Host:'", "http://localhost/"), 100'000,
         "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request: missing required Host header[1]"},
        {"OPTIONS *", transfer("--request OPTIONS --request-target '*'", "http://localhost/"), 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n[1]"},
    };
    for (const auto& curl_case : cases) {
        SCOPED_TRACE(curl_case.name);
        const std::string command = curl_command(curl_case);
        for (int attempt = 1; attempt <= tries; ++attempt) {
            const Ran ran = run_shell(command);
            if (ran.status == 0 && mask_dates(ran.output) == curl_case.output) continue;
            ADD_FAILURE() << "try " << attempt << " of " << tries << ": status " << ran.status << "\n" << ran.output;
            break;
        }
    }
}

}  // namespace
}  // namespace vorn::testing
