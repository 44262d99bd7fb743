#pragma once
// An exclusive flock on the suite's lock file (<suite>.plist.lock), held for the object's
// lifetime: the main application takes the same lock around its writes.
#include "adapters/suite/FileOperations.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace ampora::suite {

class FileLock {
public:
    // With a wait, gives up when another process holds the lock longer than that (busy());
    // without one, waits in flock as long as it takes (the kernel wakes it on release).
    FileLock(const FileOperations& files, const std::filesystem::path& path,
             std::optional<std::chrono::milliseconds> wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    // Another process held the lock for longer than the wait.
    bool busy() const { return busy_; }
    // Why the lock is not held, when it is not busy.
    const std::string& error() const { return error_; }

private:
    // The lock belongs to the thread that made it, for its lifetime.
    const FileOperations& files_;
    int fd_ = -1;
    bool busy_ = false;
    std::string error_;
};

} // namespace ampora::suite
