#include "platform/event_loop.hpp"

#include <asio/local/stream_protocol.hpp>

namespace vorn::platform {

EventLoop::EventLoop(unsigned workers) {
    const unsigned count = workers == 0 ? 1 : workers;
    for (unsigned i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        keep_running_.emplace_back(contexts_.back()->get_executor());
        // A context makes its reactor, with descriptors of its own, for its
        // first socket; made now, that cannot fail later for want of descriptors.
        asio::local::stream_protocol::socket{*contexts_.back()};
    }
}

EventLoop::~EventLoop() { stop(); }

asio::io_context& EventLoop::next() noexcept {
    return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void EventLoop::start() {
    if (started_.exchange(true)) return;
    for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
}

void EventLoop::stop() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace vorn::platform
