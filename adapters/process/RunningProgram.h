#pragma once
// A running process of a bundle: one whose /proc/<pid>/exe is the main executable of a bundle
// with the given identifier.
#include <string>
#include <sys/types.h>
#include <vector>

namespace ampora::process {

class RunningProgram {
public:
    // Oldest first.
    static std::vector<RunningProgram> runningWithBundleIdentifier(const std::string& identifier);

    pid_t processIdentifier() const { return pid_; }
    // Ends the process at once (SIGKILL); false when it could not be signalled.
    bool forceTerminate() const;

private:
    explicit RunningProgram(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

} // namespace ampora::process
