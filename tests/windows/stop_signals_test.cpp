// The stop-signal subscription's console control events. Each event is
// delivered to the subscription's routine on a thread of the test's own, as
// the system delivers it; Ctrl+C and Ctrl+Break are also raised for real, on a
// console of the test's own, wherever that console raises them.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "platform/stop_signals.hpp"
#include "platform/stop_signals_windows.hpp"

namespace vorn::platform {
namespace {

using namespace std::chrono_literals;

// Offered by the tests themselves, so it is what they take from a queue that
// held nothing else.
constexpr int nothing = -1;

// Bounds on waiting: what is due happens well within the long while; what
// must not happen (a return from a kept thread, an event passed on) has not
// happened after the short one.
constexpr std::chrono::milliseconds long_while = 10s;
constexpr std::chrono::milliseconds short_while = 300ms;

DWORD in_ms(std::chrono::milliseconds limit) { return static_cast<DWORD>(limit.count()); }

// What `queue` holds or receives within `limit`, else `nothing`.
int take_within(StopSignalQueue& queue, std::chrono::milliseconds limit) {
    auto taken = std::async(std::launch::async, [&queue] { return queue.take(); });
    if (taken.wait_for(limit) == std::future_status::timeout) queue.offer(nothing);
    return taken.get();
}

DWORD WINAPI run_routine(void* event) {
    return static_cast<DWORD>(
        detail::console_event_routine()(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(event))));
}

// One event delivered to the subscription's routine on a thread of its own,
// as the system delivers it.
class Delivery {
public:
    explicit Delivery(DWORD event)
        : thread_(::CreateThread(nullptr, 0, run_routine, reinterpret_cast<void*>(std::uintptr_t{event}), 0, nullptr)) {
    }
    // A thread that the routine keeps is left to the end of the process.
    ~Delivery() { ::CloseHandle(thread_); }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // The routine's answer if it returns within `limit`; none if its thread is still held then.
    std::optional<BOOL> answer_within(std::chrono::milliseconds limit) const {
        if (::WaitForSingleObject(thread_, in_ms(limit)) != WAIT_OBJECT_0) return std::nullopt;
        DWORD answer = 0;
        ::GetExitCodeThread(thread_, &answer);
        return static_cast<BOOL>(answer);
    }

private:
    HANDLE thread_;
};

struct ConsoleEvent {
    const char* name;
    DWORD code;
    int signal_value;
    // The routine keeps the thread of a subscribed event of this kind for ever.
    bool keeps_thread;

    // What the routine answers while subscribed: handled, or nothing at all.
    std::optional<BOOL> subscribed_answer() const { return keeps_thread ? std::nullopt : std::optional<BOOL>(TRUE); }
    std::chrono::milliseconds answer_wait() const { return keeps_thread ? short_while : long_while; }
};

void PrintTo(const ConsoleEvent& event, std::ostream* out) { *out << event.name; }

std::string name_of(const testing::TestParamInfo<ConsoleEvent>& info) { return info.param.name; }

constexpr ConsoleEvent ctrl_c{"CtrlC", CTRL_C_EVENT, SIGINT, false};
constexpr ConsoleEvent ctrl_break{"CtrlBreak", CTRL_BREAK_EVENT, SIGINT, false};
constexpr ConsoleEvent console_close{"Close", CTRL_CLOSE_EVENT, SIGTERM, true};
constexpr ConsoleEvent logoff{"Logoff", CTRL_LOGOFF_EVENT, SIGTERM, true};
constexpr ConsoleEvent system_shutdown{"Shutdown", CTRL_SHUTDOWN_EVENT, SIGTERM, true};

class ConsoleEvents : public testing::TestWithParam<ConsoleEvent> {
protected:
    void SetUp() override { subscribe_stop_signals(queue_); }
    void TearDown() override { unsubscribe_stop_signals(queue_); }

    StopSignalQueue queue_;
};

TEST_P(ConsoleEvents, ASubscribedEventIsHandledAndQueuesItsSignal) {
    const ConsoleEvent event = GetParam();
    const Delivery delivery(event.code);
    EXPECT_EQ(take_within(queue_, long_while), event.signal_value);
    // Asked only now, after the offer: a kept thread has been held all this while.
    EXPECT_EQ(delivery.answer_within(event.answer_wait()), event.subscribed_answer());
    EXPECT_EQ(take_within(queue_, 0ms), nothing);
}

TEST_P(ConsoleEvents, AnEventThatFindsTheQueueFullIsDroppedButStillHandled) {
    const ConsoleEvent event = GetParam();
    const int earlier = event.signal_value == SIGINT ? SIGTERM : SIGINT;
    queue_.offer(earlier);
    const Delivery delivery(event.code);
    EXPECT_EQ(delivery.answer_within(event.answer_wait()), event.subscribed_answer());
    // Returns once the delivery under way has made its offer.
    unsubscribe_stop_signals(queue_);
    EXPECT_EQ(take_within(queue_, 0ms), earlier);
    EXPECT_EQ(take_within(queue_, 0ms), nothing);
}

TEST_P(ConsoleEvents, AfterUnsubscribingAnEventIsDeclinedAndQueuesNothing) {
    unsubscribe_stop_signals(queue_);
    const Delivery delivery(GetParam().code);
    EXPECT_EQ(delivery.answer_within(long_while), FALSE);
    EXPECT_EQ(take_within(queue_, 0ms), nothing);
}

INSTANTIATE_TEST_SUITE_P(Each, ConsoleEvents,
                         testing::Values(ctrl_c, ctrl_break, console_close, logoff, system_shutdown), name_of);

TEST(ConsoleEventsSubscribed, AnyOtherEventIsLeftToTheSystem) {
    StopSignalQueue queue;
    subscribe_stop_signals(queue);
    for (const DWORD code : {DWORD{3}, DWORD{4}, DWORD{7}}) {
        const Delivery delivery(code);
        EXPECT_EQ(delivery.answer_within(long_while), FALSE) << "event " << code;
    }
    EXPECT_EQ(take_within(queue, 0ms), nothing);
    unsubscribe_stop_signals(queue);
}

// While a test console is in place, signals each event that reaches the
// handlers after the subscription's routine and takes it, so that it does not
// end the test process; at any other time it passes every event on.
std::atomic<bool> catching{false};
const HANDLE passed_on = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);

BOOL WINAPI catch_passed_on(DWORD) {
    if (!catching.load()) return FALSE;
    ::SetEvent(passed_on);
    return TRUE;
}

// Registered before any subscription registers its routine, which the system
// therefore asks first.
const bool catcher_registered = ::SetConsoleCtrlHandler(catch_passed_on, TRUE);

// Ctrl+C and Ctrl+Break raised on a console that this process alone is
// attached to, so that they reach no other process: the one it has, else a new
// one, which stays until the process ends.
class RaisedConsoleEvents : public testing::TestWithParam<ConsoleEvent> {
protected:
    static void SetUpTestSuite() {
        DWORD attached[2];
        const DWORD attached_count = ::GetConsoleProcessList(attached, 2);
        if (attached_count == 0) make_console();
        shared_console = attached_count > 1;
        // A process may start with Ctrl+C ignored (a new process group does); this one must see it.
        ::SetConsoleCtrlHandler(nullptr, FALSE);
        catching.store(true);
    }

    static void TearDownTestSuite() { catching.store(false); }

    static void make_console() {
        constexpr DWORD standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        HANDLE saved[std::size(standard)];
        for (std::size_t i = 0; i < std::size(standard); ++i) saved[i] = ::GetStdHandle(standard[i]);
        // Wine gives a process that it starts without a console a half-made
        // one, and refuses it a new console until it lets that one go.
        ::FreeConsole();
        if (!::AllocConsole()) console_failure = "no console could be made: error " + std::to_string(::GetLastError());
        // The new console takes the standard handles; the test's output stays where it was.
        for (std::size_t i = 0; i < std::size(standard); ++i) ::SetStdHandle(standard[i], saved[i]);
    }

    static inline std::string console_failure;
    static inline bool shared_console = false;
};

TEST_P(RaisedConsoleEvents, ReachTheSubscriptionAndAfterItsEndArePassedOn) {
    ASSERT_TRUE(catcher_registered);
    ASSERT_EQ(console_failure, "");
    if (shared_console) GTEST_SKIP() << "the console is shared with other processes, which the events would reach";
    const ConsoleEvent event = GetParam();
    StopSignalQueue queue;
    subscribe_stop_signals(queue);
    if (!::GenerateConsoleCtrlEvent(event.code, 0)) {
        const DWORD error = ::GetLastError();
        unsubscribe_stop_signals(queue);
        GTEST_SKIP() << "this console raises no " << event.name << " (error " << error
                     << "); ConsoleEvents delivers it to the routine instead";
    }
    EXPECT_EQ(take_within(queue, long_while), SIGINT);
    // Reported as handled, so the system asks no other handler.
    EXPECT_EQ(::WaitForSingleObject(passed_on, in_ms(short_while)), WAIT_TIMEOUT);
    unsubscribe_stop_signals(queue);

    ASSERT_TRUE(::GenerateConsoleCtrlEvent(event.code, 0)) << ::GetLastError();
    EXPECT_EQ(::WaitForSingleObject(passed_on, in_ms(long_while)), WAIT_OBJECT_0);
    EXPECT_EQ(take_within(queue, 0ms), nothing);
}

INSTANTIATE_TEST_SUITE_P(Each, RaisedConsoleEvents, testing::Values(ctrl_c, ctrl_break), name_of);

}  // namespace
}  // namespace vorn::platform
