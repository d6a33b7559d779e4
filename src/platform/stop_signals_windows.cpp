#include <windows.h>

#include <csignal>
#include <thread>

#include "platform/stop_signals.hpp"
#include "platform/stop_signals_windows.hpp"

namespace vorn::platform {

struct StopSignalQueue::Wakeup {
    // The slot holds at most one value, so the count never exceeds one.
    HANDLE semaphore = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
};

StopSignalQueue::StopSignalQueue() : wakeup_(new Wakeup) {}

StopSignalQueue::~StopSignalQueue() {
    ::CloseHandle(wakeup_->semaphore);
    delete wakeup_;
}

void StopSignalQueue::offer(int signal_value) noexcept {
    int empty = 0;
    if (slot_.compare_exchange_strong(empty, signal_value)) ::ReleaseSemaphore(wakeup_->semaphore, 1, nullptr);
}

int StopSignalQueue::take() {
    ::WaitForSingleObject(wakeup_->semaphore, INFINITE);
    return slot_.exchange(0);
}

namespace {

std::atomic<StopSignalQueue*> subscribed_queue{nullptr};
std::atomic<int> deliveries_under_way{0};
std::atomic<bool> handler_installed{false};

// The system calls this on a thread of its own for each console event.
// Returning TRUE reports the event as handled; FALSE passes it on, in the end
// to the system's default handling, which ends the process.
BOOL WINAPI on_console_event(DWORD event) {
    int signal_value = 0;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            signal_value = SIGINT;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            signal_value = SIGTERM;
            break;
        default:
            return FALSE;
    }
    deliveries_under_way.fetch_add(1);
    StopSignalQueue* queue = subscribed_queue.load();
    if (queue != nullptr) queue->offer(signal_value);
    deliveries_under_way.fetch_sub(1);
    if (queue == nullptr) return FALSE;
    // The system ends the process as soon as the handler of one of these
    // events returns: this thread stays here, so that the process lives until
    // its stop ends it, or until the system's own time-out for the event does.
    if (signal_value == SIGTERM) {
        for (;;) ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

PHANDLER_ROUTINE detail::console_event_routine() { return on_console_event; }

void subscribe_stop_signals(StopSignalQueue& queue) {
    subscribed_queue.store(&queue);
    // Installed once and kept: while no queue is subscribed it declines every event.
    if (!handler_installed.exchange(true)) ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void unsubscribe_stop_signals(StopSignalQueue& queue) {
    StopSignalQueue* expected = &queue;
    if (!subscribed_queue.compare_exchange_strong(expected, nullptr)) return;
    while (deliveries_under_way.load() != 0) std::this_thread::yield();
}

}  // namespace vorn::platform
