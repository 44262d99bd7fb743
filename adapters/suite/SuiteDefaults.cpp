#include "adapters/suite/SuiteDefaults.h"

#include "BuildSettings.h"
#include "adapters/suite/PropertyList.h"
#include "base/log/Log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace ampora::suite {
namespace fs = std::filesystem;

namespace {

// Holds an flock on the suite's lock file for its lifetime. With a wait, gives up when another
// process holds the lock longer than that (busy()); without one, waits as long as it takes.
class FileLock {
public:
    FileLock(const FileOperations& files, const fs::path& path, int operation,
             std::optional<std::chrono::milliseconds> wait)
        : files_(files) {
        // Never through a link: the lock file is created if it is missing.
        fd_ = files_.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // A lock file that we may not write to still takes a lock.
        if (fd_ < 0 && errno == EACCES) fd_ = files_.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd_ < 0) {
            error_ = "cannot open preferences lock " + path.string() + ": " + std::strerror(errno);
            return;
        }
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + wait.value_or(std::chrono::milliseconds(0));
        // Brief holds (a write of the main application's) end within a few tries.
        auto pause = std::chrono::milliseconds(1);
        while (files_.flock(fd_, operation | (wait ? LOCK_NB : 0)) != 0) {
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
    ~FileLock() {
        if (fd_ >= 0) files_.close(fd_); // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    // Another process held the lock for longer than the wait.
    bool busy() const { return busy_; }
    // Why the lock is not held, when it is not busy.
    const std::string& error() const { return error_; }

private:
    const FileOperations& files_;
    int fd_ = -1;
    bool busy_ = false;
    std::string error_;
};

// The whole file, never through a link. False when it cannot be read: with refusal empty and
// errno set when a call failed, or with refusal saying why what stands in the file's place is
// not read at all. Never waits for a writer (a FIFO in its place) and never reads more than
// SuiteDefaults::maxFileSize bytes.
bool readWhole(const FileOperations& files, const fs::path& path, std::string& out, struct stat& st,
               std::string& refusal) {
    refusal.clear();
    int fd = files.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return false;
    auto fail = [&](std::string why) {
        int saved = errno;
        files.close(fd);
        errno = saved;
        refusal = std::move(why);
        return false;
    };
    auto tooLarge = [] {
        return "it is larger than " + std::to_string(SuiteDefaults::maxFileSize >> 20) + " MiB";
    };
    if (::fstat(fd, &st) != 0) return fail({});
    if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
    if (static_cast<uintmax_t>(st.st_size) > SuiteDefaults::maxFileSize) return fail(tooLarge());
    out.clear();
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = files.read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail({});
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > SuiteDefaults::maxFileSize) return fail(tooLarge()); // grown since fstat
    }
    files.close(fd);
    return true;
}

bool writeAll(const FileOperations& files, int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = files.write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO; // a regular file that takes nothing
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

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

// The user's home folder: $HOME when it is an absolute path, else the password database's.
std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir == '/')
        return found->pw_dir;
    return {};
}

} // namespace

FileOperations FileOperations::system() {
    FileOperations files;
    files.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    files.flock = [](int fd, int operation) { return ::flock(fd, operation); };
    files.read = [](int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); };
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

// The file itself, shared with the writer thread, which may outlive the SuiteDefaults.
class SuiteDefaults::File : public std::enable_shared_from_this<SuiteDefaults::File> {
public:
    File(std::string suiteName, fs::path plistPath, FileOperations files)
        : suiteName_(std::move(suiteName)), plistPath_(std::move(plistPath)), files_(std::move(files)) {}

    std::shared_ptr<const Plist> snapshot() const;
    UpdateResult update(const std::function<bool(void*)>& mutate, std::chrono::milliseconds wait,
                        FolderSync folderSync);
    void updateWhenLockIsFree(std::function<bool(void*)> mutate, std::function<void(bool)> finished);

    const std::string suiteName_;
    const fs::path plistPath_;
    fs::path lockPath() const { return fs::path(plistPath_.string() + ".lock"); }
    ~File() { releaseReplaced(); }
    // Makes the renames made in the suite's folder durable.
    void syncFolder() const;
    void finishOwedWrite() const {
        if (folderSyncOwed_.exchange(false)) syncFolder();
        releaseReplaced();
    }

private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
        struct timespec changed {};
        bool operator==(const FileIdentity& other) const;
    };
    static FileIdentity identityOf(const struct stat& st);
    // Whether a file with these times cannot change again without a new change time: its change
    // time is older than the coarse clock's tick at began (file times come from that clock).
    static bool settledAt(const struct stat& st, const struct timespec& began);
    enum class ReadResult { read, absent, unreadable, failed, refused };
    enum class Folder { ours, absent, refused };
    // Whether the suite's folder is a real folder of this user's; create makes it (0700, with any
    // missing folder above it) when it is missing. A refusal is logged, once while it lasts.
    Folder checkFolder(bool create) const;
    // Reads and parses the file. keepable receives the file's identity when the dictionary may be
    // kept: it parsed, and the file had not changed in the clock tick in which the read began.
    ReadResult read(Plist& dict, std::optional<FileIdentity>* keepable = nullptr) const;
    std::shared_ptr<const Plist> keptIfUnchanged() const;
    void forgetKept() const;
    // Keeps the dictionary just written as the file's, with the bytes written: the file may still
    // change within the tick of its change time and keep its identity, so until it has settled,
    // the first use reads it back and compares the bytes (cheaper than parsing them).
    void keepWritten(Plist dict, std::string bytes) const;
    UpdateResult updateLocked(const std::function<bool(void*)>& mutate, FolderSync folderSync);
    // Replaces the file with dict; keepAside first gives the present file (one that did not
    // parse) a name of its own beside it.
    // written receives the bytes written when the file was replaced.
    bool writeLocked(void* dict, bool keepAside, FolderSync folderSync, std::string& written) const;
    // A new name for the unparsable file that replaces none; empty when it cannot be given one
    // (logged). moved tells whether the file left its place (where hard links cannot be made).
    fs::path keepAside(bool& moved) const;
    void writeWhenLockIsFree();

    const FileOperations files_;
    // Set once the temporary files of dead writers have been looked for (by the first write).
    mutable std::atomic<bool> orphansRemoved_{false};
    // Set by a write that left the folder's fsync to finishOwedWrite(); any thread.
    mutable std::atomic<bool> folderSyncOwed_{false};
    // The file that an owed write replaced, held open until finishOwedWrite() (-1: none); any
    // thread. Closing it frees it.
    mutable std::atomic<int> replacedFd_{-1};
    void holdReplaced(int fd) const {
        if (int earlier = replacedFd_.exchange(fd); earlier >= 0) files_.close(earlier);
    }
    void releaseReplaced() const { holdReplaced(-1); }
    // Remembers the last unreadable file reported, so that one bad file gives one error line.
    mutable std::mutex reportMutex_;
    mutable struct timespec lastReportedMtime_ {};
    // The last file refused (not a regular file, too large), likewise; guarded by reportMutex_.
    mutable FileIdentity lastRefused_;
    // Set while a refused folder has been reported; any thread.
    mutable std::atomic<bool> folderRefusalReported_{false};
    // The last dictionary read and its file's identity; any thread (the device observer's queue,
    // the main queue and the writer thread use the suite), guarded by keptMutex_.
    mutable std::mutex keptMutex_;
    mutable std::shared_ptr<const Plist> kept_;
    mutable FileIdentity keptIdentity_;
    // The bytes of a kept dictionary that this process wrote, until the file has settled.
    mutable std::optional<std::string> keptUnsettledBytes_;
    // The update that waits for the lock, and whether the writer thread runs; guarded by
    // writerMutex_ (callers' threads and the writer thread).
    std::mutex writerMutex_;
    std::function<bool(void*)> waitingMutate_;
    std::function<void(bool)> waitingFinished_;
    bool writerRunning_ = false;
};

SuiteDefaults::SuiteDefaults(std::string suiteName, fs::path plistPath, FileOperations files)
    : file_(std::make_shared<File>(std::move(suiteName), std::move(plistPath), std::move(files))) {}

SuiteDefaults::~SuiteDefaults() = default;

fs::path SuiteDefaults::plistPathForSuite(const std::string& suiteName) {
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config = xdg;
    else if (std::string home = homeFolder(); !home.empty())
        config = fs::path(home) / ".config";
    else
        return {};
    return config / suiteName / (suiteName + ".plist");
}

SuiteDefaults& SuiteDefaults::suiteDefaults() {
    static SuiteDefaults defaults(build::preferencesSuite, plistPathForSuite(build::preferencesSuite));
    return defaults;
}

fs::path SuiteDefaults::suiteDefaultsPlistPath() { return suiteDefaults().plistPath(); }

const std::string& SuiteDefaults::suiteName() const { return file_->suiteName_; }
const fs::path& SuiteDefaults::plistPath() const { return file_->plistPath_; }
fs::path SuiteDefaults::lockPath() const { return file_->lockPath(); }

std::shared_ptr<const Plist> SuiteDefaults::snapshot() const { return file_->snapshot(); }

SuiteDefaults::UpdateResult SuiteDefaults::update(const std::function<bool(void*)>& mutate,
                                                  std::chrono::milliseconds wait, FolderSync folderSync) {
    return file_->update(mutate, wait, folderSync);
}

void SuiteDefaults::finishOwedWrite() { file_->finishOwedWrite(); }

void SuiteDefaults::updateWhenLockIsFree(std::function<bool(void*)> mutate, std::function<void(bool)> finished) {
    file_->updateWhenLockIsFree(std::move(mutate), std::move(finished));
}

bool SuiteDefaults::File::FileIdentity::operator==(const FileIdentity& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
           same(changed, o.changed);
}

SuiteDefaults::File::FileIdentity SuiteDefaults::File::identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool SuiteDefaults::File::settledAt(const struct stat& st, const struct timespec& began) {
    return st.st_ctim.tv_sec < began.tv_sec || (st.st_ctim.tv_sec == began.tv_sec && st.st_ctim.tv_nsec < began.tv_nsec);
}

SuiteDefaults::File::Folder SuiteDefaults::File::checkFolder(bool create) const {
    const fs::path folder = plistPath_.parent_path();
    std::string why;
    struct stat st {};
    if (plistPath_.empty()) {
        why = "there is no home folder";
    } else if (int looked = files_.lstat(folder.c_str(), &st); looked != 0 && errno != ENOENT) {
        why = "cannot look at " + folder.string() + ": " + std::strerror(errno);
    } else if (looked != 0) {
        if (!create) return Folder::absent;
        // Every missing folder on the way is made private to this user.
        std::vector<fs::path> missing;
        for (fs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
            struct stat up {};
            if (files_.lstat(p.c_str(), &up) == 0) break;
            missing.push_back(p);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (files_.mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
                why = "cannot create " + it->string() + ": " + std::strerror(errno);
                break;
            }
        }
        if (why.empty() && files_.lstat(folder.c_str(), &st) != 0)
            why = "cannot create " + folder.string() + ": " + std::strerror(errno);
    }
    if (why.empty() && S_ISLNK(st.st_mode)) why = folder.string() + " is a symbolic link";
    if (why.empty() && !S_ISDIR(st.st_mode)) why = folder.string() + " is not a folder";
    if (why.empty() && st.st_uid != ::geteuid()) why = folder.string() + " belongs to another user";
    // Whoever may write in the folder may replace the file or plant files beside it.
    if (why.empty() && (st.st_mode & (S_IWGRP | S_IWOTH)))
        why = folder.string() + " can be written by its group or by others (chmod go-w " + folder.string() +
              ")";
    if (why.empty()) {
        folderRefusalReported_ = false;
        return Folder::ours;
    }
    if (!folderRefusalReported_.exchange(true))
        log::helperLog().error("preferences file {} is neither read nor written: {}", plistPath_.string(), why);
    return Folder::refused;
}

std::shared_ptr<const Plist> SuiteDefaults::File::keptIfUnchanged() const {
    std::lock_guard guard(keptMutex_);
    if (!kept_) return nullptr;
    struct stat st {};
    if (files_.lstat(plistPath_.c_str(), &st) != 0 || !(identityOf(st) == keptIdentity_)) {
        kept_.reset();
        return nullptr;
    }
    if (keptUnsettledBytes_) {
        struct timespec began {};
        clock_gettime(CLOCK_REALTIME_COARSE, &began);
        std::string bytes, refusal;
        if (!readWhole(files_, plistPath_, bytes, st, refusal) || !(identityOf(st) == keptIdentity_) ||
            bytes != *keptUnsettledBytes_) {
            kept_.reset();
            return nullptr;
        }
        if (settledAt(st, began)) keptUnsettledBytes_.reset();
    }
    return kept_;
}

void SuiteDefaults::File::forgetKept() const {
    std::lock_guard guard(keptMutex_);
    kept_.reset();
}

void SuiteDefaults::File::keepWritten(Plist dict, std::string bytes) const {
    struct stat st {};
    // Under the suite's lock: the file is ours until the lock is released.
    if (files_.lstat(plistPath_.c_str(), &st) != 0) return;
    std::lock_guard guard(keptMutex_);
    kept_ = std::make_shared<const Plist>(std::move(dict));
    keptIdentity_ = identityOf(st);
    keptUnsettledBytes_ = std::move(bytes);
}

std::shared_ptr<const Plist> SuiteDefaults::File::snapshot() const {
    if (auto kept = keptIfUnchanged()) return kept;
    // No lock: every writer replaces the file whole, by rename.
    Plist dict;
    std::optional<FileIdentity> keepable;
    switch (read(dict, &keepable)) {
    case ReadResult::refused:
        return nullptr;
    case ReadResult::failed:
        log::helperLog().error("cannot read preferences file {}: {}", plistPath_.string(), std::strerror(errno));
        return nullptr;
    default:
        break;
    }
    auto shared = std::make_shared<const Plist>(std::move(dict));
    if (keepable) {
        std::lock_guard guard(keptMutex_);
        kept_ = shared;
        keptIdentity_ = *keepable;
        keptUnsettledBytes_.reset();
    }
    return shared;
}

SuiteDefaults::File::ReadResult SuiteDefaults::File::read(Plist& dict, std::optional<FileIdentity>* keepable) const {
    dict = Plist(plist_new_dict());
    switch (checkFolder(false)) {
    case Folder::absent:
        return ReadResult::absent;
    case Folder::refused:
        return ReadResult::refused;
    case Folder::ours:
        break;
    }
    struct timespec began {};
    clock_gettime(CLOCK_REALTIME_COARSE, &began);
    std::string bytes, refusal;
    struct stat st {};
    if (!readWhole(files_, plistPath_, bytes, st, refusal)) {
        if (refusal.empty()) return errno == ENOENT ? ReadResult::absent : ReadResult::failed;
        // Neither read nor written over: it may be the main application's, and it stays as it is.
        std::lock_guard guard(reportMutex_);
        if (!(lastRefused_ == identityOf(st))) {
            lastRefused_ = identityOf(st);
            log::helperLog().error("preferences file {} is neither read nor written: {}", plistPath_.string(),
                                   refusal);
        }
        return ReadResult::refused;
    }
    Plist parsed = parsePropertyList(bytes);
    if (parsed && plist_get_node_type(parsed.get()) == PLIST_DICT) {
        dict = std::move(parsed);
        if (keepable && settledAt(st, began)) *keepable = identityOf(st);
        return ReadResult::read;
    }
    std::lock_guard guard(reportMutex_);
    if (st.st_mtim.tv_sec != lastReportedMtime_.tv_sec || st.st_mtim.tv_nsec != lastReportedMtime_.tv_nsec) {
        lastReportedMtime_ = st.st_mtim;
        log::helperLog().error("preferences file {} cannot be parsed; reading it as empty", plistPath_.string());
    }
    return ReadResult::unreadable;
}

SuiteDefaults::UpdateResult SuiteDefaults::File::update(const std::function<bool(void*)>& mutate,
                                                        std::chrono::milliseconds wait, FolderSync folderSync) {
    if (checkFolder(true) != Folder::ours) return UpdateResult::failed;
    FileLock lock(files_, lockPath(), LOCK_EX, wait);
    if (lock.busy()) return UpdateResult::lockBusy;
    if (!lock.locked()) {
        // Writing without the lock could undo a write of the main application's.
        log::helperLog().error("cannot update preferences file {}: {}", plistPath_.string(), lock.error());
        return UpdateResult::failed;
    }
    return updateLocked(mutate, folderSync);
}

SuiteDefaults::UpdateResult SuiteDefaults::File::updateLocked(const std::function<bool(void*)>& mutate,
                                                              FolderSync folderSync) {
    Plist dict;
    auto read = ReadResult::read;
    if (auto kept = keptIfUnchanged())
        dict = Plist(plist_copy(static_cast<plist_t>(kept->get())));
    else
        read = this->read(dict);
    if (read == ReadResult::refused) return UpdateResult::failed;
    if (read == ReadResult::failed) {
        // Never write what we could not read: the main application's keys would be lost.
        log::helperLog().error("cannot update preferences file {}: cannot read it: {}", plistPath_.string(),
                               std::strerror(errno));
        return UpdateResult::failed;
    }
    if (!mutate(dict.get())) return UpdateResult::done;
    // The file is about to change: what was kept no longer is the file, whatever the write's end.
    forgetKept();
    std::string written;
    if (!writeLocked(dict.get(), read == ReadResult::unreadable, folderSync, written)) return UpdateResult::failed;
    keepWritten(std::move(dict), std::move(written));
    return UpdateResult::done;
}

void SuiteDefaults::File::updateWhenLockIsFree(std::function<bool(void*)> mutate, std::function<void(bool)> finished) {
    std::lock_guard guard(writerMutex_);
    waitingMutate_ = std::move(mutate);
    waitingFinished_ = std::move(finished);
    if (writerRunning_) return;
    writerRunning_ = true;
    log::helperLog().info("preferences file {} is locked by another process; writing it once the lock is free",
                          plistPath_.string());
    std::thread([self = shared_from_this()] { self->writeWhenLockIsFree(); }).detach();
}

void SuiteDefaults::File::writeWhenLockIsFree() {
    pthread_setname_np(pthread_self(), "suite writer");
    for (;;) {
        {
            std::lock_guard guard(writerMutex_);
            if (!waitingMutate_) {
                writerRunning_ = false;
                return;
            }
        }
        bool ok = false;
        std::optional<FileLock> lock;
        if (checkFolder(true) == Folder::ours) lock.emplace(files_, lockPath(), LOCK_EX, std::nullopt);
        // The latest update asked for, taken once the lock is held.
        std::function<bool(void*)> mutate;
        std::function<void(bool)> finished;
        {
            std::lock_guard guard(writerMutex_);
            mutate = std::move(waitingMutate_);
            finished = std::move(waitingFinished_);
            waitingMutate_ = nullptr;
            waitingFinished_ = nullptr;
        }
        if (lock && lock->locked()) {
            ok = updateLocked(mutate, FolderSync::atOnce) == UpdateResult::done;
            if (ok) log::helperLog().debug("preferences file {} updated after the lock was freed", plistPath_.string());
        } else if (lock) {
            log::helperLog().error("cannot update preferences file {}: {}", plistPath_.string(), lock->error());
        }
        lock.reset();
        if (finished) finished(ok);
    }
}

fs::path SuiteDefaults::File::keepAside(bool& moved) const {
    const std::string stem = plistPath_.string() + ".unreadable-" + timeStamp();
    moved = false;
    for (int n = 1; n <= 1000; ++n) {
        fs::path aside = n == 1 ? stem : stem + "-" + std::to_string(n);
        // A second name: the file stays where it is until the new one replaces it.
        if (files_.link(plistPath_.c_str(), aside.c_str()) == 0) return aside;
        if (errno == EEXIST) continue;
        // A file system without hard links: move it, still never over another file.
        if (files_.renameNoReplace(plistPath_.c_str(), aside.c_str()) == 0) {
            moved = true;
            return aside;
        }
        if (errno == EEXIST) continue;
        log::helperLog().error("preferences file {} cannot be parsed and cannot be kept aside: {}",
                               plistPath_.string(), std::strerror(errno));
        return {};
    }
    log::helperLog().error("preferences file {} cannot be parsed and cannot be kept aside: no free name",
                           plistPath_.string());
    return {};
}

bool SuiteDefaults::File::writeLocked(void* dict, bool keepAside, FolderSync folderSync, std::string& written) const {
    // ".<name>." (built in place: GCC 12 at -O3 warns falsely about "." + string).
    std::string temporaryPrefix = plistPath_.filename().string();
    temporaryPrefix.insert(0, 1, '.');
    temporaryPrefix.push_back('.');
    // Temporary files of writers that died before their rename: every writer holds the lock
    // while its temporary file exists, so under the lock any that is left is an orphan. Ours
    // leave none while this process lives (a failed write removes its file), so looking once,
    // at the first write, finds those of earlier runs and keeps the folder's listing off every
    // later write.
    std::error_code ec;
    if (!orphansRemoved_.exchange(true)) {
        for (fs::directory_iterator it(plistPath_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.size() == temporaryPrefix.size() + 6 && name.starts_with(temporaryPrefix))
                files_.unlink(it->path().c_str());
        }
    }
    std::string tmpl = (plistPath_.parent_path() / (temporaryPrefix + "XXXXXX")).string();
    int fd = files_.makeTemporary(tmpl.data());
    if (fd < 0) {
        log::helperLog().error("cannot write preferences file {}: {}", plistPath_.string(),
                               failure("create", errno));
        return false;
    }
    struct stat st {};
    ::fchmod(fd, files_.lstat(plistPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : 0600);
    std::string xml = xmlPropertyList(static_cast<plist_t>(dict));
    std::string why;
    if (!writeAll(files_, fd, xml))
        why = failure("write", errno);
    else if (files_.fsync(fd) != 0)
        why = failure("fsync", errno);
    if (files_.close(fd) != 0 && why.empty()) why = failure("close", errno);
    // Never replace a file we could not read: keep it beside the new one. Only now that the new
    // one is safely on disk, so that a failed write leaves it where it was.
    fs::path aside;
    bool moved = false;
    if (why.empty() && keepAside) {
        aside = this->keepAside(moved);
        if (aside.empty()) {
            files_.unlink(tmpl.c_str());
            return false;
        }
    }
    // The file being replaced, held open so that the rename does not free it (see FolderSync). Not
    // through a link, and never waiting for a writer (a FIFO in its place).
    const int replaced = why.empty() && folderSync == FolderSync::owed
                             ? files_.open(plistPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0)
                             : -1;
    if (why.empty() && files_.rename(tmpl.c_str(), plistPath_.c_str()) != 0) {
        why = failure("rename", errno);
        // Back as it was: the unparsable file in its place, under no second name.
        if (moved)
            files_.renameNoReplace(aside.c_str(), plistPath_.c_str());
        else if (!aside.empty())
            files_.unlink(aside.c_str());
        aside.clear();
    }
    if (!why.empty()) {
        if (replaced >= 0) files_.close(replaced);
        files_.unlink(tmpl.c_str());
        log::helperLog().error("cannot write preferences file {}: {}", plistPath_.string(), why);
        return false;
    }
    if (!aside.empty())
        log::helperLog().error("preferences file {} cannot be parsed; kept aside as {}", plistPath_.string(),
                               aside.string());
    written = std::move(xml);
    if (folderSync == FolderSync::owed) {
        folderSyncOwed_ = true;
        if (replaced >= 0) holdReplaced(replaced);
    } else {
        folderSyncOwed_ = false; // this fsync covers an owed one
        syncFolder();
    }
    return true;
}

void SuiteDefaults::File::syncFolder() const {
    int dirfd = files_.open(plistPath_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirfd < 0) return;
    files_.fsync(dirfd);
    files_.close(dirfd);
}

} // namespace ampora::suite
