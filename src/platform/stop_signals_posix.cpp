/*
 * Carries stop signals from a POSIX handler to a waiting thread. The handler offers the value to
 * the subscribed queue, whose one-value slot is filled by compare-exchange and announced by a
 * semaphore post. take blocks on the semaphore, then empties the slot. Unsubscribing restores
 * default handling, then yields until no handler remains inside deliver.
 */
#include <sched.h>
#include <semaphore.h>
#include <signal.h>

#include <cerrno>

#include "platform/stop_signals.hpp"

namespace vorn::platform {

struct StopSignalQueue::Wakeup {
    sem_t semaphore;
};

StopSignalQueue::StopSignalQueue() : wakeup_(new Wakeup) { ::sem_init(&wakeup_->semaphore, 0, 0); }

StopSignalQueue::~StopSignalQueue() {
    ::sem_destroy(&wakeup_->semaphore);
    delete wakeup_;
}

void StopSignalQueue::offer(int signal_value) noexcept {
    int empty = 0;
    // Only an offer that finds the slot at zero posts, so the count stays at most one and a later
    // signal before take is dropped.
    if (slot_.compare_exchange_strong(empty, signal_value)) ::sem_post(&wakeup_->semaphore);
}

int StopSignalQueue::take() {
    // Retries only when a signal interrupts the wait.
    while (::sem_wait(&wakeup_->semaphore) != 0 && errno == EINTR) {
    }
    return slot_.exchange(0);
}

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM};

std::atomic<StopSignalQueue*> subscribed_queue{nullptr};
std::atomic<int> deliveries_under_way{0};

void deliver(int signal_value) {
    // Restored on leaving, so the interrupted code sees its own errno.
    const int saved_errno = errno;
    // Counted around the pointer's use, so that unsubscribe can wait for deliveries already under
    // way.
    deliveries_under_way.fetch_add(1);
    if (StopSignalQueue* queue = subscribed_queue.load()) queue->offer(signal_value);
    deliveries_under_way.fetch_sub(1);
    errno = saved_errno;
}

void set_disposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // Calls that a signal interrupts resume rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal_value : stop_signals) ::sigaction(signal_value, &action, nullptr);
}

}  // namespace

void subscribe_stop_signals(StopSignalQueue& queue) {
    subscribed_queue.store(&queue);
    set_disposition(deliver);
}

void unsubscribe_stop_signals(StopSignalQueue& queue) {
    StopSignalQueue* expected = &queue;
    if (!subscribed_queue.compare_exchange_strong(expected, nullptr)) return;
    set_disposition(SIG_DFL);
    while (deliveries_under_way.load() != 0) ::sched_yield();
}

}  // namespace vorn::platform
