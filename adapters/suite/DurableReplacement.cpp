#include "adapters/suite/DurableReplacement.h"

#include "base/io/FileWrite.h"
#include "base/log/Log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace ampora::suite {
namespace fs = std::filesystem;

namespace {

std::string timeStamp() {
    std::time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    return buf;
}

// What a failed step of a write reports: the step and the system's reason.
std::string failure(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

// ".<name>." (built in place: GCC 12 at -O3 warns falsely about "." + string).
std::string temporaryPrefixOf(const fs::path& file) {
    std::string prefix = file.filename().string();
    prefix.insert(0, 1, '.');
    prefix.push_back('.');
    return prefix;
}

} // namespace

DurableReplacement::DurableReplacement(const FileOperations& files, fs::path file)
    : files_(files), file_(std::move(file)), folder_(file_.parent_path()),
      temporaryPrefix_(temporaryPrefixOf(file_)),
      temporaryTemplate_((folder_ / (temporaryPrefix_ + "XXXXXX")).string()) {}

DurableReplacement::~DurableReplacement() { holdReplaced(-1); }

bool DurableReplacement::replace(const std::string& bytes, bool keepAsideFirst, mode_t mode, FolderSync folderSync,
                                 struct timespec& modified) {
    removeOrphansOnce();
    clock_gettime(CLOCK_REALTIME, &modified);
    std::string why;
    const std::string temporary = writeTemporary(bytes, mode, modified, why);
    if (temporary.empty()) {
        log::helperLog().error("cannot write preferences file {}: {}", file_.string(), why);
        return false;
    }
    // Never replace a file we could not read: keep it beside the new one. Only now that the new
    // one is safely on disk, so that a failed write leaves it where it was.
    Aside aside;
    if (why.empty() && keepAsideFirst) {
        aside = keepAside();
        if (aside.path.empty()) {
            files_.unlink(temporary.c_str());
            return false;
        }
    }
    int replaced = -1;
    if (why.empty()) why = renameIntoPlace(temporary, aside, folderSync, replaced);
    if (!why.empty()) {
        files_.unlink(temporary.c_str());
        log::helperLog().error("cannot write preferences file {}: {}", file_.string(), why);
        return false;
    }
    if (!aside.path.empty())
        log::helperLog().error("preferences file {} cannot be parsed; kept aside as {}", file_.string(),
                               aside.path.string());
    settle(folderSync, replaced);
    return true;
}

void DurableReplacement::removeOrphansOnce() {
    // Every writer holds the lock while its temporary file exists, so under the lock any that is
    // left is an orphan. Ours leave none while this process lives (a failed write removes its
    // file), so looking once, at the first write, finds those of earlier runs and keeps the
    // folder's listing off every later write.
    if (orphansRemoved_.exchange(true)) return;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() == temporaryPrefix_.size() + 6 && name.starts_with(temporaryPrefix_))
            files_.unlink(it->path().c_str());
    }
}

std::string DurableReplacement::writeTemporary(const std::string& bytes, mode_t mode, const struct timespec& modified,
                                               std::string& why) {
    auto temporary = io::writeTemporaryFile(temporaryTemplate_, bytes, mode,
                                            {files_.makeTemporary, files_.write, files_.fsync, files_.close}, modified);
    if (temporary.failedStep) why = failure(temporary.failedStep, temporary.error);
    return temporary.path;
}

DurableReplacement::Aside DurableReplacement::keepAside() {
    const std::string stem = file_.string() + ".unreadable-" + timeStamp();
    for (int n = 1; n <= 1000; ++n) {
        fs::path aside = n == 1 ? stem : stem + "-" + std::to_string(n);
        // A second name: the file stays where it is until the new one replaces it.
        if (files_.link(file_.c_str(), aside.c_str()) == 0) return {aside, false};
        if (errno == EEXIST) continue;
        // A file system without hard links: move it, still never over another file.
        if (files_.renameNoReplace(file_.c_str(), aside.c_str()) == 0) return {aside, true};
        if (errno == EEXIST) continue;
        log::helperLog().error("preferences file {} cannot be parsed and cannot be kept aside: {}", file_.string(),
                               std::strerror(errno));
        return {};
    }
    log::helperLog().error("preferences file {} cannot be parsed and cannot be kept aside: no free name",
                           file_.string());
    return {};
}

std::string DurableReplacement::renameIntoPlace(const std::string& temporary, const Aside& aside,
                                                FolderSync folderSync, int& replaced) {
    // The file being replaced, held open so that the rename does not free it (see FolderSync). Not
    // through a link, and never waiting for a writer (a FIFO in its place).
    replaced = folderSync == FolderSync::owed
                   ? files_.open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0)
                   : -1;
    if (files_.rename(temporary.c_str(), file_.c_str()) == 0) return {};
    std::string why = failure("rename", errno);
    // Back as it was: the unparsable file in its place, under no second name.
    if (aside.moved)
        files_.renameNoReplace(aside.path.c_str(), file_.c_str());
    else if (!aside.path.empty())
        files_.unlink(aside.path.c_str());
    if (replaced >= 0) files_.close(replaced);
    replaced = -1;
    return why;
}

void DurableReplacement::settle(FolderSync folderSync, int replaced) {
    if (folderSync == FolderSync::owed) {
        folderSyncOwed_ = true;
        if (replaced >= 0) holdReplaced(replaced);
    } else {
        folderSyncOwed_ = false; // this fsync covers an owed one
        syncFolder();
    }
}

void DurableReplacement::finishOwed() {
    if (folderSyncOwed_.exchange(false)) syncFolder();
    holdReplaced(-1);
}

void DurableReplacement::syncFolder() {
    int dirfd = files_.open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirfd < 0) return;
    files_.fsync(dirfd);
    files_.close(dirfd);
}

void DurableReplacement::holdReplaced(int fd) {
    if (int earlier = replacedFd_.exchange(fd); earlier >= 0) files_.close(earlier);
}

} // namespace ampora::suite
