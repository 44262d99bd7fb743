/*
 * Reads a file into memory under a byte bound, and replaces one by renaming a finished temporary
 * file over it. A reader that opens the path finds the old content or the new, not a part. A
 * failed replacement leaves the old file as it was.
 */
#include "base/io/SmallFile.h"

#include "base/io/FileWrite.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ampora::io {
namespace fs = std::filesystem;

SmallFileRead readSmallFile(const fs::path& file, size_t maxBytes) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, errno};
    struct stat info {};
    // Checked on the open descriptor, so the path cannot come to name something else between check
    // and read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {std::nullopt, EFBIG};
    }
    // One byte more than the bound tells a file that is too large.
    std::string text(maxBytes + 1, '\0');
    size_t size = 0;
    while (size < text.size()) {
        ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return {std::nullopt, error};
        }
        if (n == 0) break;
        size += static_cast<size_t>(n);
    }
    ::close(fd);
    // With a bound of 4, a file of 5 bytes or more fills the 5-byte buffer and is refused.
    if (size > maxBytes) return {std::nullopt, EFBIG};
    text.resize(size);
    return {std::move(text), 0};
}

std::string replaceSmallFile(const fs::path& file, std::string_view data) {
    std::error_code ec;
    auto folder = file.parent_path();
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) return ec.message();
        // Only a folder made here gets these permissions; an existing one keeps its own.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    // In the same folder, since rename cannot cross file systems.
    auto temporary = writeTemporaryFile((folder / ("." + file.filename().string() + "-XXXXXX")).string(), data);
    if (temporary.path.empty()) return std::strerror(temporary.error);
    int error = temporary.error;
    if (temporary.failedStep || ::rename(temporary.path.c_str(), file.c_str()) != 0) {
        if (!temporary.failedStep) error = errno;
        ::unlink(temporary.path.c_str());
        return std::strerror(error);
    }
    return {};
}

} // namespace ampora::io
