// vorn: answers HTTP/1.1 on a Unix-domain socket until it is told to stop.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "io/engines.hpp"
#include "io/listener.hpp"
#include "platform/cleanups.hpp"
#include "platform/deadline.hpp"
#include "platform/error.hpp"
#include "platform/fault.hpp"
#include "platform/standard_logger.hpp"
#include "platform/stop_signals.hpp"
#include "platform/system.hpp"
#include "web/service.hpp"

namespace vorn {

namespace {

constexpr std::string_view socket_path = "/tmp/quorlet.sock";
constexpr std::chrono::seconds shutdown_deadline{3};

// What run shares with the serving task and the connection tasks. Those may
// outlast run, and the process ends right after it, so this is never freed.
template <typename Engine>
struct Serving {
    Engine engine{platform::usable_processors()};
    std::unique_ptr<io::Listener> listener;
    web::Service service;
    std::unique_ptr<http::Server<Engine>> server;
};

template <typename Engine>
platform::MaybeError run_on() {
    auto owned = std::make_unique<Serving<Engine>>();
    auto& serving = *owned;
    // Started before the socket appears, so that a client that connects at once is served at once.
    serving.engine.start();
    auto listener = io::Listener::open(serving.engine, socket_path);
    if (!listener.ok()) return listener.error();
    serving.listener = std::move(listener.value());

    platform::StopSignalQueue stop_signals;
    platform::Cleanups cleanups;
    cleanups.arm([] { platform::remove_path(std::string(socket_path)); });
    cleanups.arm([&serving] { serving.listener->close(); });
    platform::subscribe_stop_signals(stop_signals);
    cleanups.arm([&stop_signals] { platform::unsubscribe_stop_signals(stop_signals); });

    serving.service.show_banner(false);
    serving.service.show_address(false);
    serving.service.set_listener(*serving.listener);
    serving.server = std::make_unique<http::Server<Engine>>(serving.engine);
    owned.release();  // from here on it must outlive run
    std::thread([&serving] {
        const http::ServeOutcome ended = serving.service.start(*serving.server);
        if (!ended.stopped_by_shutdown()) platform::fatal(ended.failure->text());
    }).detach();

    stop_signals.take();
    platform::Deadline deadline(shutdown_deadline);
    cleanups.arm([&deadline] { deadline.release(); });
    platform::MaybeError result;
    {
        std::lock_guard lock(serving.service.start_lock());
        result = serving.server->shutdown(deadline);
    }
    cleanups.run_all();
    return result;
}

// The engine is the kernel's to choose: io_uring where it grants what the
// engine needs, the portable engine everywhere else.
platform::MaybeError run() {
#if VORN_HAS_URING
    if (io::UringEngine::granted()) return run_on<io::UringEngine>();
#endif
    return run_on<io::AsioEngine>();
}

}  // namespace

}  // namespace vorn

int main() {
    vorn::platform::open_closed_standard_streams();
    vorn::platform::report_uncaught_faults();
    vorn::platform::raise_descriptor_limit();
    // Standard output may be a pipe whose reader has gone: the report and
    // the log lines are then lost, and the process goes on.
    vorn::platform::survive_broken_pipes();
    vorn::platform::MaybeError failure;
    try {
        failure = vorn::run();
    } catch (...) {
        // A fault that no handler catches need not unwind the stack at all;
        // caught here, it has run the clean-ups that run had armed, and it goes on.
        throw;
    }
    if (failure) {
        vorn::platform::write_stream(vorn::platform::Stream::output, "Exited due to: " + failure->text() + "\n");
        vorn::platform::exit_now(1);
    }
    vorn::platform::exit_now(0);
}
