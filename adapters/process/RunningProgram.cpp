#include "adapters/process/RunningProgram.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace ampora::process {
namespace fs = std::filesystem;

namespace {
// The system calls themselves: this C library's <sys/pidfd.h> declares its wrappers without C
// linkage, so they cannot be linked from C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0)); }

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
unsigned long long startTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')'); // the command name may hold spaces and parentheses
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return std::stoull(field);
    return 0;
}
} // namespace

std::vector<RunningProgram> RunningProgram::running(const std::function<bool(const fs::path& file)>& runs) {
    std::vector<std::pair<unsigned long long, pid_t>> found;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        std::error_code linkError;
        fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && runs(exe)) found.emplace_back(startTime(pid), pid);
    }
    std::sort(found.begin(), found.end());
    std::vector<RunningProgram> out;
    for (auto& [start, pid] : found) out.push_back(RunningProgram(pid));
    return out;
}

std::optional<fs::path> RunningProgram::executableOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec || exe.empty()) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return fs::path(exe);
}

RunningProgram::Ending RunningProgram::terminate(std::chrono::milliseconds grace) const {
    // Signalled and watched through a descriptor of the process itself: a process id reused
    // meanwhile by another program is never signalled.
    int fd = pidfdOpen(pid_);
    if (fd < 0) return errno == ESRCH ? Ending::gone : Ending::failed;
    auto endedWithin = [fd](std::chrono::milliseconds wait) {
        pollfd watched{fd, POLLIN, 0};
        int ready;
        do ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
        while (ready < 0 && errno == EINTR);
        return ready > 0;
    };
    Ending ending = Ending::failed;
    if (pidfdSendSignal(fd, SIGTERM) != 0) {
        ending = errno == ESRCH ? Ending::gone : Ending::failed;
    } else if (endedWithin(grace)) {
        ending = Ending::ended;
    } else if (pidfdSendSignal(fd, SIGKILL) == 0 || errno == ESRCH) {
        ending = endedWithin(std::chrono::seconds(1)) ? Ending::killed : Ending::failed;
    }
    ::close(fd);
    return ending;
}

} // namespace ampora::process
