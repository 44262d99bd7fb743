#pragma once
// An alternate signal stack for each thread of the agent's. A fatal-signal handler runs on the
// stack of the thread that took the signal; after a stack overflow that stack has no room left,
// and without a stack of its own the handler cannot run: the thread dies with no crash report.
// Every thread the agent starts calls this first; the crash handler's installer calls it too.
#include <cstddef>

namespace ampora::dispatch {

// Room for the crash handler: its report and backtrace() with the unwinder's own frames.
inline constexpr std::size_t kSignalStackSize = 64 * 1024;

// Gives the calling thread an alternate signal stack unless it has one already. The stack is
// the thread's, freed when the thread ends. Returns false when none could be set up (no memory).
bool giveThreadSignalStack();

} // namespace ampora::dispatch
