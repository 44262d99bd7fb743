/*
 * Finds the agent's state folder by trying XDG_STATE_HOME, then HOME, then the user database, and
 * passes over a value that is not an absolute path.
 */
#include "adapters/state/StateFolder.h"

#include "BuildSettings.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace ampora::state {

namespace fs = std::filesystem;

std::string environmentHome() {
    const char* home = std::getenv("HOME");
    return home && *home == '/' ? home : "";
}

std::string accountHome() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when there is no such user, leaving found null. pw_dir points into
    // buffer, so it is returned as a string copy.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir == '/')
        return found->pw_dir;
    return "";
}

fs::path defaultStateDirectory() {
    fs::path base;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') {
        base = state;
    } else {
        std::string homeDir = environmentHome();
        if (homeDir.empty()) homeDir = accountHome();
        if (homeDir.empty()) return {};
        base = fs::path(homeDir) / ".local" / "state";
    }
    return base / build::kAgentBundleIdentifier;
}

} // namespace ampora::state
