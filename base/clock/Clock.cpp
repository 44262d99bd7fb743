/*
 * Hands out one system clock per process, built on first use.
 */
#include "base/clock/Clock.h"

namespace ampora::clock {

const SystemClock& SystemClock::shared() {
    static const SystemClock clock;
    return clock;
}

} // namespace ampora::clock
