#include "adapters/updater/Successor.h"

#include "BuildSettings.h"
#include "base/dispatch/Application.h"
#include "base/log/Log.h"

#include <systemd/sd-login.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern char** environ;

namespace ampora::updater {

std::filesystem::path ownExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

namespace {
// -1: ask the service manager; 0 or 1: a test's answer.
std::atomic<int> agentUnitForTesting{-1};
} // namespace

void setRunsAsAgentUnitForTesting(std::optional<bool> answer) { agentUnitForTesting = answer ? *answer : -1; }

bool runsAsAgentUnit() {
    if (int answer = agentUnitForTesting.load(); answer >= 0) return answer == 1;
    char* unit = nullptr;
    if (sd_pid_get_user_unit(0, &unit) < 0 || !unit) return false;
    bool ours = std::string(unit) == build::agentUnit;
    std::free(unit);
    return ours;
}

bool makeWayForNewVersion(const std::filesystem::path& executable) {
    if (runsAsAgentUnit()) {
        log::helperLog().info("ending with status {} so that {} starts the new version", build::updateRestartExitStatus,
                              build::agentUnit);
        dispatch::Application::shared().terminate(build::updateRestartExitStatus);
        return true;
    }
    if (executable.empty() || access(executable.c_str(), X_OK) != 0) {
        log::helperLog().error("cannot start the new version: no executable at {}; this version keeps running",
                               executable.string());
        return false;
    }
    log::helperLog().info("starting the new version {} in place of this one", executable.string());
    log::helperLog().flush();
    std::fflush(nullptr);
    // The new program starts with default signal handling, as the service manager would give it,
    // and with none of this one's descriptors but the standard ones, whether or not they were
    // opened close-on-exec (marked, not closed, so that this version goes on if the exec fails).
    std::signal(SIGPIPE, SIG_DFL);
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        log::helperLog().error("cannot keep this version's files from the new version: {}", std::strerror(errno));
    std::string path = executable.string();
    char* argv[] = {path.data(), nullptr};
    execve(path.c_str(), argv, environ);
    int error = errno;
    std::signal(SIGPIPE, SIG_IGN);
    log::helperLog().error("cannot start the new version {}: {}; this version keeps running", path,
                           std::strerror(error));
    return false;
}

} // namespace ampora::updater
