#include "adapters/updater/install/Successor.h"

#include "BuildSettings.h"
#include "base/log/Log.h"

#include <systemd/sd-login.h>

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdint>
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

namespace {
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

bool isInvocationId(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::optional<pid_t> processId(const std::string& text) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0 || value > INT32_MAX)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

ServiceManagerSigns readSigns() {
    ServiceManagerSigns signs{variable("AMPORA_UNIT"), variable("INVOCATION_ID"), variable("MANAGERPID"), getppid(),
                              std::nullopt};
    char* unit = nullptr;
    if (sd_pid_get_user_unit(0, &unit) >= 0 && unit) signs.cgroupUnit = unit;
    std::free(unit);
    return signs;
}
} // namespace

UnitDecision decideRunsAsAgentUnit(const ServiceManagerSigns& signs) {
    const std::string ours = build::kAgentUnit;
    // The unit names itself in its processes' environment, which every descendant inherits (the
    // main application started directly from the agent, and what that starts): believed only for
    // the process that the manager spawned itself, together with the manager's id of this start.
    if (signs.unitVariable == ours) {
        auto manager = signs.managerPid ? processId(*signs.managerPid) : std::nullopt;
        if (signs.invocationId && isInvocationId(*signs.invocationId) && manager && *manager == signs.parent)
            return {true, fmt::format("the user's service manager (process {}) started it as {}", *manager, ours)};
    }
    // The control group names the unit only under a manager that sits in user@UID.service (not
    // in a container, where it sits at the root), but it is all that a unit file without
    // AMPORA_UNIT gives: an update replaces the bundle, not a unit file installed beside it.
    if (signs.cgroupUnit == ours) return {true, fmt::format("its control group is that of {}", ours)};
    if (signs.unitVariable == ours)
        return {false, fmt::format("AMPORA_UNIT names {}, but the user's service manager did not start this process "
                                   "(parent {}, MANAGERPID {}, INVOCATION_ID {})",
                                   ours, signs.parent, signs.managerPid.value_or("unset"),
                                   signs.invocationId ? "set" : "unset")};
    return {false, fmt::format("neither its environment nor its control group ({}) names {}",
                               signs.cgroupUnit.value_or("none"), ours)};
}

bool runsAsAgentUnit() {
    if (int answer = agentUnitForTesting.load(); answer >= 0) return answer == 1;
    // How this process was started does not change: decided once, before a lost manager could
    // leave it with another parent.
    static const bool asUnit = [] {
        auto decision = decideRunsAsAgentUnit(readSigns());
        log::helperLog().debug("{} as its unit: {}", decision.asUnit ? "runs" : "does not run", decision.reason);
        return decision.asUnit;
    }();
    return asUnit;
}

bool makeWayForNewVersion(const std::filesystem::path& executable,
                          const std::function<void(int status)>& terminate) {
    if (runsAsAgentUnit()) {
        log::helperLog().info("ending with status {} so that {} starts the new version", build::kUpdateRestartExitStatus,
                              build::kAgentUnit);
        terminate(build::kUpdateRestartExitStatus);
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
