/*
 * Paces an action by posting it to the queue or arming a timer, depending on the time since its
 * last successful run; both ways end in run().
 */
#include "base/dispatch/RateLimiter.h"

namespace ampora::dispatch {

RateLimiter::RateLimiter(SerialQueue& queue, std::chrono::steady_clock::duration interval,
                         std::function<bool()> action)
    : queue_(queue), interval_(interval), action_(std::move(action)), timer_(queue.context()) {}

bool RateLimiter::request() {
    AMPORA_ASSERT_ON_QUEUE(queue_);
    if (requested_) return true;
    const auto due = lastRun_ + interval_;
    if (std::chrono::steady_clock::now() >= due) {
        requested_ = true;
        queue_.async([this, alive = std::weak_ptr<char>(alive_)] {
            // A direct run() in the meantime clears requested_, which keeps this one from
            // repeating it.
            if (alive.lock() && requested_) run();
        });
        return true;
    }
    // In place of a run at a later deadline, if one is waiting.
    if (!timer_.schedule(due, [this] { run(); })) return false;
    requested_ = true;
    return true;
}

bool RateLimiter::requestBy(std::chrono::steady_clock::time_point deadline) {
    AMPORA_ASSERT_ON_QUEUE(queue_);
    if (requested_) return true;
    // requested_ stays false, so that a later request() can still bring the run forward.
    return timer_.schedule(deadline, [this] { run(); });
}

bool RateLimiter::run() {
    AMPORA_ASSERT_ON_QUEUE(queue_);
    requested_ = false;
    timer_.cancel();
    const auto now = std::chrono::steady_clock::now();
    if (!action_()) return false;
    // Counted from the action's start; a failed action leaves lastRun_ as it was.
    lastRun_ = now;
    return true;
}

} // namespace ampora::dispatch
