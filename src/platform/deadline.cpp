/*
 * Waits end at whichever comes first, the pause's end or the fixed expiry, or earlier once release
 * sets the flag under the mutex and wakes every waiter.
 */
#include "platform/deadline.hpp"

namespace vorn::platform {

Deadline::Deadline(std::chrono::nanoseconds from_now) : expiry_(std::chrono::steady_clock::now() + from_now) {}

bool Deadline::wait(std::chrono::nanoseconds pause) {
    const auto pause_end = std::chrono::steady_clock::now() + pause;
    // Chosen before the wait, so a timed-out wait that aimed at the expiry still reports the
    // deadline as passed.
    const bool deadline_first = expiry_ <= pause_end;
    std::unique_lock lock(mutex_);
    released_signal_.wait_until(lock, deadline_first ? expiry_ : pause_end, [this] { return released_; });
    return released_ || deadline_first;
}

void Deadline::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_signal_.notify_all();
}

}  // namespace vorn::platform
