#include "base/dispatch/Timer.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <sys/timerfd.h>
#include <unistd.h>

namespace ampora::dispatch {

struct Timer::State {
    explicit State(asio::io_context& context) : descriptor(context) {}
    asio::posix::stream_descriptor descriptor;
    std::function<void()> handler; // what runs at expiry; empty when nothing is scheduled
    bool waiting = false;           // a wait on the descriptor is outstanding
    int unavailable = 0;            // why the system gave no timerfd, if it did not
};

Timer::Timer(asio::io_context& context, Clock clock) : state_(std::make_shared<State>(context)) {
    int fd = ::timerfd_create(clock == Clock::boottime ? CLOCK_BOOTTIME : CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd >= 0)
        state_->descriptor.assign(fd);
    else
        state_->unavailable = errno;
}

Timer::~Timer() {
    // Closing the descriptor ends the outstanding wait; its completion finds no state.
    state_->handler = nullptr;
}

bool Timer::schedule(std::chrono::steady_clock::time_point deadline, std::function<void()> handler) {
    // steady_clock is CLOCK_MONOTONIC; a deadline at or before its epoch is already due.
    return arm(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()), TFD_TIMER_ABSTIME,
               std::move(handler));
}

bool Timer::scheduleAfter(std::chrono::nanoseconds delay, std::function<void()> handler) {
    return arm(delay, 0, std::move(handler));
}

bool Timer::arm(std::chrono::nanoseconds when, int flags, std::function<void()> handler) {
    if (!state_->descriptor.is_open()) {
        errno = state_->unavailable;
        state_->handler = nullptr;
        return false;
    }
    auto ns = when.count();
    itimerspec expiry{};
    if (ns > 0) {
        expiry.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        expiry.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1; // zero disarms
    if (::timerfd_settime(state_->descriptor.native_handle(), flags, &expiry, nullptr) != 0) {
        state_->handler = nullptr;
        return false;
    }
    state_->handler = std::move(handler);
    if (!state_->waiting) waitForExpiry(state_);
    return true;
}

void Timer::cancel() {
    state_->handler = nullptr;
    if (!state_->descriptor.is_open()) return;
    itimerspec disarmed{};
    ::timerfd_settime(state_->descriptor.native_handle(), TFD_TIMER_ABSTIME, &disarmed, nullptr);
}

bool Timer::isScheduled() const { return static_cast<bool>(state_->handler); }

void Timer::waitForExpiry(const std::shared_ptr<State>& state) {
    state->waiting = true;
    std::weak_ptr<State> weak = state;
    state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const asio::error_code& ec) {
        auto state = weak.lock();
        if (!state) return;
        state->waiting = false;
        if (ec) return;
        // Nothing to read when the timer was set again after it expired: it waits anew.
        uint64_t expirations = 0;
        bool expired = ::read(state->descriptor.native_handle(), &expirations, sizeof expirations) ==
                       static_cast<ssize_t>(sizeof expirations);
        if (!expired) {
            if (state->handler) waitForExpiry(state);
            return;
        }
        auto handler = std::move(state->handler);
        state->handler = nullptr;
        if (handler) handler();
        // The handler may have scheduled again (and started a wait).
        if (state->handler && !state->waiting) waitForExpiry(state);
    });
}

} // namespace ampora::dispatch
