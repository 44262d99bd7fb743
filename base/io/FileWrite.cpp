/*
 * Loops until a whole byte string is written, and uses that loop to fill a new temporary file. The
 * first failing step decides the step and errno reported; once created, the file stays on disk
 * whatever follows.
 */
#include "base/io/FileWrite.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ampora::io {

bool writeAll(int fd, std::string_view data) {
    static const WriteCall system = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
    return writeAll(fd, data, system);
}

bool writeAll(int fd, std::string_view data, const WriteCall& write) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // If 4 of 10 bytes were taken, the next round offers the other 6.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

TemporaryFileCalls TemporaryFileCalls::system() {
    return {.makeTemporary = [](char* pathTemplate) { return ::mkostemp(pathTemplate, O_CLOEXEC); },
            .write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
            .fsync = [](int fd) { return ::fsync(fd); },
            .close = [](int fd) { return ::close(fd); }};
}

TemporaryFile writeTemporaryFile(std::string pathTemplate, std::string_view data, std::optional<mode_t> mode,
                                 const TemporaryFileCalls& calls, std::optional<struct timespec> modified) {
    TemporaryFile out;
    // The call fills in the XXXXXX in place, so the string then holds the real name.
    int fd = calls.makeTemporary(pathTemplate.data());
    if (fd < 0) {
        out.failedStep = "create";
        out.error = errno;
        return out;
    }
    out.path = std::move(pathTemplate);
    if (mode) ::fchmod(fd, *mode);
    auto failed = [&](const char* step) {
        out.failedStep = step;
        out.error = errno;
    };
    // The time is set after the last write, which would move it, and before fsync, so that the
    // sync covers it.
    if (!writeAll(fd, data, calls.write))
        failed("write");
    else if (modified && ::futimens(fd, std::array<struct timespec, 2>{{{0, UTIME_OMIT}, *modified}}.data()) != 0)
        failed("futimens");
    else if (calls.fsync(fd) != 0)
        failed("fsync");
    // The descriptor is closed after a failure too, but the earlier step's error is kept.
    if (calls.close(fd) != 0 && !out.failedStep) failed("close");
    return out;
}

} // namespace ampora::io
