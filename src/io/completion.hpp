#pragma once

// What every engine's sockets have in common: how an operation ends, the
// object that waits for its end, and the waits that tasks await.
//
// An engine's socket offers, each ending on the socket's own worker thread
// and never inside the call that starts it:
//   read(into, completion)               some bytes, the end of input, or a failure
//   read_for(into, limit, completion)    the same, or a failure once `limit` passes
//   write(bytes, completion)             all of the bytes, or a failure
// and at once: try_read(into) (what is already there, where the engine can
// tell without a system call), shutdown_send(), close() and peer_address().
// At most one operation of a socket is under way at a time. An engine also
// pauses a task on one of its workers: pause(worker, length, completion).

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "io/task.hpp"

namespace vorn::io {

// How a read or a write ended.
struct Transfer {
    std::size_t bytes = 0;  // of a read: 0 with no failure is the end of input
    bool failed = false;

    bool end_of_input() const noexcept { return bytes == 0 && !failed; }
};

// Waits for the end of one operation; the engine calls `done` once.
struct Completion {
    using Done = void (*)(Completion& waiting, Transfer result) noexcept;

    explicit Completion(Done on_done) noexcept : done(on_done) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    Done done;
};

// The part of every wait that resumes its task with the result.
class Resumption : public Completion {
public:
    Resumption() noexcept : Completion(&resume) {}

    bool await_ready() const noexcept { return false; }
    Transfer await_resume() const noexcept { return result_; }

protected:
    std::coroutine_handle<> task_;
    Transfer result_;

private:
    static void resume(Completion& waiting, Transfer result) noexcept {
        auto& self = static_cast<Resumption&>(waiting);
        self.result_ = result;
        run_tasks(self.task_);
    }
};

// Reads what arrives into `into`.
template <typename Socket>
class Read : public Resumption {
public:
    Read(Socket& socket, std::span<char> into) noexcept : socket_(socket), into_(into) {}

    bool await_ready() noexcept {
        const std::optional<Transfer> ready = socket_.try_read(into_);
        if (ready) result_ = *ready;
        return ready.has_value();
    }
    void await_suspend(std::coroutine_handle<> task) {
        task_ = task;
        socket_.read(into_, *this);
    }

private:
    Socket& socket_;
    std::span<char> into_;
};

// Reads what arrives into `into`, failing once `limit` has passed without a byte.
template <typename Socket>
class ReadFor : public Resumption {
public:
    ReadFor(Socket& socket, std::span<char> into, std::chrono::milliseconds limit) noexcept
        : socket_(socket), into_(into), limit_(limit) {}

    void await_suspend(std::coroutine_handle<> task) {
        task_ = task;
        socket_.read_for(into_, limit_, *this);
    }

private:
    Socket& socket_;
    std::span<char> into_;
    std::chrono::milliseconds limit_;
};

// Writes all of `bytes`.
template <typename Socket>
class Write : public Resumption {
public:
    Write(Socket& socket, std::string_view bytes) noexcept : socket_(socket), bytes_(bytes) {}

    void await_suspend(std::coroutine_handle<> task) {
        task_ = task;
        socket_.write(bytes_, *this);
    }

private:
    Socket& socket_;
    std::string_view bytes_;
};

// Waits `length` on one of the engine's workers.
template <typename Engine>
class Pause : public Resumption {
public:
    Pause(Engine& engine, typename Engine::Worker& worker, std::chrono::milliseconds length) noexcept
        : engine_(engine), worker_(worker), length_(length) {}

    void await_suspend(std::coroutine_handle<> task) {
        task_ = task;
        engine_.pause(worker_, length_, *this);
    }

private:
    Engine& engine_;
    typename Engine::Worker& worker_;
    std::chrono::milliseconds length_;
};

}  // namespace vorn::io
