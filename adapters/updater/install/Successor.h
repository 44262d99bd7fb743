#pragma once
// How the agent makes way for the version an update has put in place of its bundle, so that the
// new version runs afterwards without any client's help.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ampora::updater {

// The executable this process was started from. Read it at start-up: once an update has replaced
// the bundle, /proc/self/exe names the replaced file.
std::filesystem::path ownExecutable();

// True when this process is the agent's systemd user unit. Every decision that depends on it
// (how the agent makes way, whether the main application may be started from here) asks this.
// Decided once, at the first call (the updater makes it at start-up), and logged at debug level.
bool runsAsAgentUnit();

// What the service manager tells a process it started, as runsAsAgentUnit reads it.
struct ServiceManagerSigns {
    std::optional<std::string> unitVariable; // AMPORA_UNIT: the agent's unit sets it to its own name
    std::optional<std::string> invocationId; // INVOCATION_ID: the manager's id of this start of a unit
    std::optional<std::string> managerPid;   // MANAGERPID: a user manager's process id, set for its services
    pid_t parent = 0;                        // getppid()
    std::optional<std::string> cgroupUnit;   // the user unit named by the process's control group
};
struct UnitDecision {
    bool asUnit = false;
    std::string reason; // for the log
};
UnitDecision decideRunsAsAgentUnit(const ServiceManagerSigns& signs);
// Tests: the answer of runsAsAgentUnit; none goes back to asking the service manager.
void setRunsAsAgentUnitForTesting(std::optional<bool> answer);

// Under the agent's unit: ends the main loop with the unit's restart status through terminate
// (the agent's), and the service manager starts the new version (the unit is Type=dbus: a program
// that gave up the bus name while the unit runs would be stopped with it). Elsewhere (started by
// the bus daemon's own activation, by the session or by hand): replaces this program with
// executable, which keeps the process id; the bus name is free again as the old program's
// connection closes with the exec. Returns false, logged, when that fails: this version keeps
// running.
bool makeWayForNewVersion(const std::filesystem::path& executable,
                          const std::function<void(int status)>& terminate);

} // namespace ampora::updater
