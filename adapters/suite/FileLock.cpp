#include "adapters/suite/FileLock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace ampora::suite {

FileLock::FileLock(const FileOperations& files, const std::filesystem::path& path,
                   std::optional<std::chrono::milliseconds> wait)
    : files_(files) {
    // Opened as the property list is: never through a link, never waiting for a writer (a FIFO
    // in its place), and then a regular file only. The lock file is created if it is missing.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    auto cannotOpen = [&](const char* why) {
        error_ = "cannot open preferences lock " + path.string() + ": " + why;
    };
    fd_ = files_.open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
    // A lock file that we may not write to still takes a lock.
    if (fd_ < 0 && errno == EACCES) fd_ = files_.open(path.c_str(), O_RDONLY | kFlags, 0);
    if (fd_ < 0) {
        cannotOpen(std::strerror(errno));
        return;
    }
    struct stat st {};
    const bool stated = ::fstat(fd_, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        cannotOpen(stated ? "it is not a regular file" : std::strerror(errno));
        files_.close(fd_);
        fd_ = -1;
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait.value_or(std::chrono::milliseconds(0));
    // Brief holds (a write of the main application's) end within a few tries.
    auto pause = std::chrono::milliseconds(1);
    while (files_.flock(fd_, LOCK_EX | (wait ? LOCK_NB : 0)) != 0) {
        if (errno == EINTR) continue;
        if (wait && errno == EWOULDBLOCK) {
            auto now = Clock::now();
            if (now < deadline) {
                std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
                pause *= 2;
                continue;
            }
            busy_ = true;
        } else {
            error_ = "cannot lock preferences lock " + path.string() + ": " + std::strerror(errno);
        }
        files_.close(fd_);
        fd_ = -1;
        return;
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) files_.close(fd_); // closing releases the lock
}

} // namespace ampora::suite
