#pragma once
// A one-shot timer of a serial queue, on a timerfd of its own: the queue's thread wakes when
// the timer expires and at no other time. (An asio timer would not do for a quiet agent: once
// one has been used, asio wakes its thread at least every five minutes, and a cancelled one
// still wakes it at its old expiry.) Use a timer only on the thread that serves its context.
#include <chrono>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace ampora::dispatch {

class Timer {
public:
    // monotonic stops while the system sleeps; boottime goes on (a daily timer on it still fires
    // once a day on a machine that sleeps most of the day, at the first wake-up after its time).
    enum class Clock { monotonic, boottime };

    explicit Timer(asio::io_context& context, Clock clock = Clock::monotonic);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Runs handler once, on the context's thread, at deadline (at once when it has passed),
    // in place of anything scheduled before. False, with errno set, when the system gives no
    // timer; handler is then dropped. The deadline is on steady_clock (monotonic timers only).
    bool schedule(std::chrono::steady_clock::time_point deadline, std::function<void()> handler);
    // The same, delay from now on the timer's clock.
    bool scheduleAfter(std::chrono::nanoseconds delay, std::function<void()> handler);
    // Drops what was scheduled; its handler does not run.
    void cancel();
    bool isScheduled() const;

private:
    struct State;
    bool arm(std::chrono::nanoseconds when, int flags, std::function<void()> handler);
    static void waitForExpiry(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

} // namespace ampora::dispatch
