// The agent's entry point: makes the agent's context, which builds everything the agent holds in
// its fixed order, and gives the main thread to the main loop.
#include "programs/agent/AgentContext.h"
#include "base/i18n/Translation.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>

using namespace ampora;

namespace {
// The context is not torn down: the device observer's and the buses' threads keep running until
// the process is gone, so no destructor (the context's, a static's, the log channel's) may run
// under them. Every way out of main goes through here.
[[noreturn]] void end(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}
} // namespace

int main() {
    // One malloc arena for the whole process: the agent's few threads allocate little, rarely
    // at the same moment, and an arena per thread keeps pages of its own touched for good.
    mallopt(M_ARENA_MAX, 1);
    // Before any thread: the notifications' texts in the user's language, from the bundle's own
    // catalogues or the installed ones.
    i18n::setUpTexts({"../Resources/locale", AMPORA_INSTALLED_CATALOGUES});
    agent::AgentContext context;
    if (auto failed = context.start()) end(*failed);
    end(context.run());
}
