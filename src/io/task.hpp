#pragma once

// The coroutines of the server: lazily started tasks that resume their
// caller when they end, and a detached task at the top. Their frames come from the thread's reused blocks, and nothing
// is posted to start or end a task, so serving allocates nothing in steady state.
//
// A task never resumes another directly: it names the next one to run and
// returns to the loop in run_tasks, so the stack stays flat however many
// tasks follow one another, and a frame is never freed under a running task.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "io/blocks.hpp"

namespace vorn::io {

namespace task_detail {
inline thread_local std::coroutine_handle<> next_to_run;
}  // namespace task_detail

// Runs `first`, then each task that the one before handed on to, until all
// of them wait for the event loop or have ended.
inline void run_tasks(std::coroutine_handle<> first) {
    for (auto task = first; task; task = std::exchange(task_detail::next_to_run, nullptr)) task.resume();
}

// What the promises of every task have in common.
struct TaskPromiseBase {
    static void* operator new(std::size_t size) { return take_block(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { give_block(frame, size); }

    std::suspend_always initial_suspend() noexcept { return {}; }

    // The ending task hands on to the one that awaited it.
    struct ResumeCaller {
        bool await_ready() const noexcept { return false; }
        template <typename Promise>
        void await_suspend(std::coroutine_handle<Promise> ending) noexcept {
            task_detail::next_to_run = ending.promise().caller;
        }
        void await_resume() const noexcept {}
    };
    ResumeCaller final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { fault = std::current_exception(); }

    std::coroutine_handle<> caller;
    std::exception_ptr fault;
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
    void return_value(T result) { value.emplace(std::move(result)); }
    T take() {
        if (fault) std::rethrow_exception(fault);
        return std::move(*value);
    }
    std::optional<T> value;
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    void return_void() noexcept {}
    void take() {
        if (fault) std::rethrow_exception(fault);
    }
};

// A task that runs when awaited and gives the awaiting task its result.
template <typename T>
class [[nodiscard]] Task {
public:
    struct promise_type : TaskPromise<T> {
        Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> caller) noexcept {
        handle_.promise().caller = caller;
        task_detail::next_to_run = handle_;
    }
    T await_resume() { return handle_.promise().take(); }

private:
    explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}

    std::coroutine_handle<promise_type> handle_;
};

// A task that belongs to nobody: started, it runs until it first waits, and
// it frees itself at its end. A fault that reaches it ends the process.
class Detached {
public:
    struct promise_type {
        static void* operator new(std::size_t size) { return take_block(size); }
        static void operator delete(void* frame, std::size_t size) noexcept { give_block(frame, size); }
        Detached get_return_object() noexcept {
            return Detached(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };

    void start() && { run_tasks(std::exchange(handle_, {})); }

private:
    explicit Detached(std::coroutine_handle<> handle) noexcept : handle_(handle) {}
    std::coroutine_handle<> handle_;
};

}  // namespace vorn::io
