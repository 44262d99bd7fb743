#include "base/dispatch/SignalStack.h"

#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace ampora::dispatch {
namespace {

// The calling thread's stack, owned by that thread: unmapped by its thread-local destructor
// when the thread ends.
struct ThreadSignalStack {
    void* mapping = nullptr;
    std::size_t mapped = 0;
    char* stackBase = nullptr;

    ~ThreadSignalStack() {
        if (!mapping) return;
        // Taken back only while it is still ours (not replaced since) and not in use.
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stackBase &&
            !(current.ss_flags & SS_ONSTACK)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(mapping, mapped);
    }
};

thread_local ThreadSignalStack threadStack;

} // namespace

bool giveThreadSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
    if (threadStack.mapping) { // ours, turned off since
        stack_t stack{};
        stack.ss_sp = threadStack.stackBase;
        stack.ss_size = kSignalStackSize;
        return sigaltstack(&stack, nullptr) == 0;
    }
    // One inaccessible page below the stack: a handler that overflows it faults there instead of
    // writing over whatever lies below.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t mapped = page + kSignalStackSize;
    void* mapping =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    char* base = static_cast<char*>(mapping) + page;
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = kSignalStackSize;
    if (mprotect(mapping, page, PROT_NONE) != 0 || sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, mapped);
        return false;
    }
    threadStack.mapping = mapping;
    threadStack.mapped = mapped;
    threadStack.stackBase = base;
    return true;
}

} // namespace ampora::dispatch
