#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorn::platform {

// A point in time a given span from its making, which waits can be bounded
// by; releasing it ends every wait on it early.
class Deadline {
public:
    explicit Deadline(std::chrono::nanoseconds from_now);

    // Waits `pause`, or less when the deadline comes first; true when the
    // deadline has passed (or the deadline was released) by the return.
    bool wait(std::chrono::nanoseconds pause);

    void release();

private:
    const std::chrono::steady_clock::time_point expiry_;
    std::mutex mutex_;
    std::condition_variable released_signal_;
    bool released_ = false;
};

}  // namespace vorn::platform
