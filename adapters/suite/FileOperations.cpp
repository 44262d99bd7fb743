/*
 * Builds a table whose members are captureless lambdas that pass their arguments straight to the C
 * library. Nothing is retried or checked here, so EINTR and short reads or writes are left to the
 * caller, as the loop in StatCachedRead::readWhole shows.
 */
#include "adapters/suite/FileOperations.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace ampora::suite {

FileOperations FileOperations::system() {
    FileOperations files;
    files.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    files.flock = [](int fd, int operation) { return ::flock(fd, operation); };
    files.read = [](int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); };
    // mkostemp writes the name it chose over the template's trailing XXXXXX, so the caller must
    // pass a writable buffer and reads the new path from it.
    files.makeTemporary = [](char* pathTemplate) { return ::mkostemp(pathTemplate, O_CLOEXEC); };
    files.write = [](int fd, const void* buffer, size_t size) { return ::write(fd, buffer, size); };
    files.fsync = [](int fd) { return ::fsync(fd); };
    files.close = [](int fd) { return ::close(fd); };
    files.rename = [](const char* from, const char* to) { return ::rename(from, to); };
    files.unlink = [](const char* path) { return ::unlink(path); };
    files.link = [](const char* existing, const char* newName) { return ::link(existing, newName); };
    files.renameNoReplace = [](const char* from, const char* to) {
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    };
    files.lstat = [](const char* path, struct stat* st) { return ::lstat(path, st); };
    files.mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); };
    return files;
}

} // namespace ampora::suite
