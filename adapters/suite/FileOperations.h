#pragma once
// The file-system calls that the suite makes, one member per call, each with the meaning and
// the result of the system call it is named after (errno set on failure). The defaults are the
// system's; tests replace members to make a step fail.
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>

namespace ampora::suite {

struct FileOperations {
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<int(int fd, int operation)> flock;
    std::function<ssize_t(int fd, void* buffer, size_t size)> read;
    // mkostemp(pathTemplate, O_CLOEXEC)
    std::function<int(char* pathTemplate)> makeTemporary;
    std::function<ssize_t(int fd, const void* buffer, size_t size)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(const char* path)> unlink;
    // A second name for a file, never replacing one that exists (EEXIST).
    std::function<int(const char* existing, const char* newName)> link;
    // renameat2(from, to, RENAME_NOREPLACE)
    std::function<int(const char* from, const char* to)> renameNoReplace;
    std::function<int(const char* path, struct stat* st)> lstat;
    std::function<int(const char* path, mode_t mode)> mkdir;

    static FileOperations system();
};

} // namespace ampora::suite
