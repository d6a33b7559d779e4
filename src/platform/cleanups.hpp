#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace vorn::platform {

// Actions armed right after what each undoes exists. They run last armed
// first, each at most once: all of them on run_all(), or what is still armed
// when the holder goes out of scope by any other way.
class Cleanups {
public:
    Cleanups() = default;
    Cleanups(const Cleanups&) = delete;
    Cleanups& operator=(const Cleanups&) = delete;
    ~Cleanups() { run_all(); }

    void arm(std::function<void()> action) { armed_.push_back(std::move(action)); }

    void run_all() noexcept {
        while (!armed_.empty()) {
            // Disarmed before it runs, so that it never runs twice.
            auto action = std::move(armed_.back());
            armed_.pop_back();
            action();
        }
    }

private:
    std::vector<std::function<void()>> armed_;
};

}  // namespace vorn::platform
