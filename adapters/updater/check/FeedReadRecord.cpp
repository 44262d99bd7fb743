/*
 * Keeps the time of the last feed read in a small text file, as whole seconds since 1970. Reading
 * returns none for a record that is missing, unreadable, malformed or in the future, and logs each
 * of these but the missing one. Writing logs a failure and returns false.
 */
#include "adapters/updater/check/FeedReadRecord.h"

#include "adapters/state/StateFolder.h"
#include "base/io/SmallFile.h"
#include "base/log/Log.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace ampora::updater {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxRecordBytes = 32; // seconds since 1970 in decimal and a newline

} // namespace

// An empty folder is passed on as an empty path; appending to it would name a file relative to the
// working directory.
fs::path defaultFeedReadRecord() {
    auto folder = state::defaultStateDirectory();
    return folder.empty() ? fs::path() : folder / "update-feed-read";
}

std::optional<WallTime> readFeedReadTime(const fs::path& record, WallTime now) {
    auto read = io::readSmallFile(record, kMaxRecordBytes);
    // A file that is too big goes on with empty text, so it is reported below as malformed rather
    // than unreadable.
    if (!read.text && read.error != EFBIG) {
        if (read.error != ENOENT)
            log::helperLog().error("the time of the last update feed read cannot be read from {}: {}; ignored",
                                   record.string(), std::strerror(read.error));
        return std::nullopt;
    }
    std::string_view text(read.text ? *read.text : std::string_view());
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    int64_t seconds = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars stops at the first character that doesn't fit and accepts a minus sign, hence the
    // checks of end and sign: "12x" and "-5" are both ignored.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
        log::helperLog().error("{} does not hold the time of the last update feed read; ignored", record.string());
        return std::nullopt;
    }
    WallTime when{std::chrono::seconds(seconds)};
    // Can happen when the clock was set back after the write; a time equal to now is accepted.
    if (when > now) {
        log::helperLog().error("{} holds a time of the last update feed read later than now; ignored", record.string());
        return std::nullopt;
    }
    return when;
}

bool writeFeedReadTime(const fs::path& record, WallTime when) {
    // The cast drops fractions, so a time after 1970 never reads back later than it was:
    // 1700000000.9 is kept as 1700000000.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    auto failed = io::replaceSmallFile(record, fmt::format("{}\n", seconds));
    if (failed.empty()) return true;
    log::helperLog().error("cannot keep the time of this update feed read in {}: {}", record.string(), failed);
    return false;
}

} // namespace ampora::updater
