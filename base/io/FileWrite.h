#pragma once
// Writing bytes out whole, and a new file's bytes made durable before it takes its place: what
// the preferences file, the update feed's record and the transfer program all do.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <time.h>

namespace ampora::io {

// write(2), or a test's stand-in for it.
using WriteCall = std::function<ssize_t(int fd, const void* data, size_t size)>;

// Writes all of data to fd, again after EINTR and after a write that took part of it. False on
// an error, with errno set; a write that takes nothing (a full device) is EIO.
bool writeAll(int fd, std::string_view data);
bool writeAll(int fd, std::string_view data, const WriteCall& write);

// The calls writeTemporaryFile makes, each with the meaning and result of the system call it is
// named after; the system's by default, a test's to make a step fail.
struct TemporaryFileCalls {
    std::function<int(char* pathTemplate)> makeTemporary; // mkostemp(pathTemplate, O_CLOEXEC)
    WriteCall write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;

    static TemporaryFileCalls system();
};

struct TemporaryFile {
    std::string path;                 // empty when it could not be created
    const char* failedStep = nullptr; // "create", "write", "futimens", "fsync" or "close"; none when all went well
    int error = 0;                    // the failed step's errno
};

// A new file named from pathTemplate (its last six characters XXXXXX), holding data, synced to
// disk and closed, ready to be renamed over the file it replaces; mode, when given, replaces
// the 0600 it is made with, and modified, when given, the modification time that the write gave
// it (a file system keeps it to its own precision). After a failed write, fsync or close the
// file is still there, at path, for the caller to remove.
TemporaryFile writeTemporaryFile(std::string pathTemplate, std::string_view data, std::optional<mode_t> mode = {},
                                 const TemporaryFileCalls& calls = TemporaryFileCalls::system(),
                                 std::optional<struct timespec> modified = {});

} // namespace ampora::io
