#pragma once

#include <atomic>

namespace vorn::platform {

// A queue of stop-signal values with room for exactly one. The platform's
// signal delivery offers to it without ever waiting; a value that finds it
// full is dropped.
class StopSignalQueue {
public:
    StopSignalQueue();
    ~StopSignalQueue();
    StopSignalQueue(const StopSignalQueue&) = delete;
    StopSignalQueue& operator=(const StopSignalQueue&) = delete;

    // Safe to call from a signal handler.
    void offer(int signal_value) noexcept;

    // Waits without limit until a value is there, then removes and returns it.
    int take();

private:
    std::atomic<int> slot_{0};
    struct Wakeup;
    Wakeup* wakeup_;
};

// From its return, every interrupt or termination signal that reaches the
// process is offered to `queue` instead of getting the default handling.
void subscribe_stop_signals(StopSignalQueue& queue);

// Returns once every signal already taken over has been offered; from then
// on nothing more reaches the queue and both signals get the default handling
// again. Unsubscribing a queue that is not subscribed does nothing.
void unsubscribe_stop_signals(StopSignalQueue& queue);

}  // namespace vorn::platform
