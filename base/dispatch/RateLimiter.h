#pragma once
// Runs an action on a serial queue at most once per interval while requests keep coming. A
// request after a calm runs it in the queue's next turn, behind the work already waiting there
// (so that what arrived together makes one run); one within the interval of the last run runs
// it when the interval is over; requests that come while a run is on its way join that run.
// Used only on the queue's thread; nothing runs once the limiter is gone.
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"

#include <chrono>
#include <functional>
#include <memory>

namespace ampora::dispatch {

class RateLimiter {
public:
    // action returns whether it did its work: only then does an interval begin.
    RateLimiter(SerialQueue& queue, std::chrono::steady_clock::duration interval, std::function<bool()> action);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // False, with errno set, when the system gives no timer for a paced run: nothing is on its
    // way then, and the caller decides (run() at once, typically).
    bool request();
    // A run at deadline at the latest, unless a request brings one earlier (the action may then
    // ask again). False, with errno set, as request().
    bool requestBy(std::chrono::steady_clock::time_point deadline);
    // Runs the action now, in place of any run on its way.
    bool run();

private:
    SerialQueue& queue_;
    const std::chrono::steady_clock::duration interval_;
    std::function<bool()> action_;
    Timer timer_;
    bool requested_ = false; // a run is on its way and covers every request until it runs
    std::chrono::steady_clock::time_point lastRun_;
    // Expires with the limiter: a run posted to the queue checks it first.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace ampora::dispatch
