#include "adapters/updater/check/FeedReadRecord.h"

#include "adapters/state/StateFolder.h"
#include "base/io/FileWrite.h"
#include "base/log/Log.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ampora::updater {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxRecordBytes = 32; // seconds since 1970 in decimal and a newline

} // namespace

fs::path defaultFeedReadRecord() {
    auto folder = state::defaultStateDirectory();
    return folder.empty() ? fs::path() : folder / "update-feed-read";
}

std::optional<WallTime> readFeedReadTime(const fs::path& record, WallTime now) {
    // Not blocking on a FIFO, not following a link: the folder's files are the agent's own.
    int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            log::helperLog().error("the time of the last update feed read cannot be read from {}: {}; ignored",
                                   record.string(), std::strerror(errno));
        return std::nullopt;
    }
    struct stat info {};
    char buffer[kMaxRecordBytes + 1];
    ssize_t n = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        do n = ::read(fd, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    std::string_view text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    int64_t seconds = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (n <= 0 || static_cast<size_t>(n) > kMaxRecordBytes || ec != std::errc() || end != text.data() + text.size() ||
        seconds < 0) {
        log::helperLog().error("{} does not hold the time of the last update feed read; ignored", record.string());
        return std::nullopt;
    }
    WallTime when{std::chrono::seconds(seconds)};
    if (when > now) {
        log::helperLog().error("{} holds a time of the last update feed read later than now; ignored", record.string());
        return std::nullopt;
    }
    return when;
}

bool writeFeedReadTime(const fs::path& record, WallTime when) {
    auto fail = [&](const std::string& what) {
        log::helperLog().error("cannot keep the time of this update feed read in {}: {}", record.string(), what);
        return false;
    };
    std::error_code ec;
    auto folder = record.parent_path();
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) return fail(ec.message());
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    auto temporary = io::writeTemporaryFile((folder / ("." + record.filename().string() + "-XXXXXX")).string(),
                                            fmt::format("{}\n", seconds));
    if (temporary.path.empty()) return fail(std::strerror(temporary.error));
    int error = temporary.error;
    if (temporary.failedStep || ::rename(temporary.path.c_str(), record.c_str()) != 0) {
        if (!temporary.failedStep) error = errno;
        ::unlink(temporary.path.c_str());
        return fail(std::strerror(error));
    }
    return true;
}

} // namespace ampora::updater
