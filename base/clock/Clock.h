#pragma once
// The wall clock, behind an interface so that tests can set the time.
#include <chrono>

namespace ampora::clock {

using Date = std::chrono::system_clock::time_point;

// Seconds from a to b as a double (negative when b is earlier).
inline double secondsBetween(Date a, Date b) { return std::chrono::duration<double>(b - a).count(); }

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
public:
    Date now() const override { return std::chrono::system_clock::now(); }
    static const SystemClock& shared();
};

} // namespace ampora::clock
