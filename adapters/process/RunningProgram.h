#pragma once
// A running process of the user's, found by the file it runs (/proc/<pid>/exe).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ampora::process {

class RunningProgram {
public:
    // The processes whose file (/proc/<pid>/exe) runs accepts, oldest first.
    static std::vector<RunningProgram> running(const std::function<bool(const std::filesystem::path&)>& runs);
    // The file a process runs (/proc/<pid>/exe), as it was started: one replaced since (an
    // update) keeps its path. None when the process is gone or not the user's.
    static std::optional<std::filesystem::path> executableOf(pid_t pid);

    pid_t processIdentifier() const { return pid_; }

    enum class Ending { ended, killed, gone, failed };
    // Asks the process to end (SIGTERM), so that it can save its work, and waits up to grace for
    // it; then ends it at once (SIGKILL) and waits a second more. ended: it ended on the request;
    // killed: it had to be killed; gone: it had ended before; failed: it could not be signalled.
    // Blocks: call it from a queue of the caller's own, never from one that serves others.
    Ending terminate(std::chrono::milliseconds grace) const;

private:
    explicit RunningProgram(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

} // namespace ampora::process
