/*
 * Implements the preferences suite as a thin SuiteDefaults over a shared File object, which joins
 * the folder check, the lock, the cached read and the durable replacement. An update checks the
 * folder, takes the lock, reads the dictionary, lets the mutation change it in place, then writes
 * it out and keeps it for later reads. The immediate update and the detached writer thread both
 * end in updateLocked, which must run with the lock held. The pieces share one path and one set of
 * file operations, and the File lives as long as either its SuiteDefaults or a writer thread needs
 * it.
 */
#include "adapters/suite/SuiteDefaults.h"

#include "BuildSettings.h"
#include "adapters/suite/DurableReplacement.h"
#include "adapters/suite/FileLock.h"
#include "adapters/suite/PrivateFolder.h"
#include "adapters/plist/PropertyList.h"
#include "adapters/suite/StatCachedRead.h"
#include "base/dispatch/SignalStack.h"
#include "base/log/Log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace ampora::suite {
namespace fs = std::filesystem;

namespace {

// The user's home folder: $HOME when it is an absolute path, else the password database's.
std::string homeFolder() {
    // An empty or relative HOME falls through to the password database, as an unset one does. An
    // entry that does not fit buffer makes getpwuid_r return an error, and the result is then an
    // empty string.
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

// The file and its pieces, shared with the writer thread, which may outlive the SuiteDefaults.
class SuiteDefaults::File : public std::enable_shared_from_this<SuiteDefaults::File> {
public:
    File(fs::path plistPath, FileOperations files)
        : plistPath_(std::move(plistPath)), files_(std::move(files)),
          folder_(files_, plistPath_), read_(files_, plistPath_, folder_), replacement_(files_, plistPath_) {}

    bool read(const StatCachedRead::Look& look) { return read_.read(look); }
    // changing_ rests at 0 between mutations and while one runs on a freshly read dictionary, so
    // without the test for 0 an unkept dictionary would match.
    bool changesGeneration(Generation generation) const { return generation != 0 && changing_ == generation; }
    UpdateResult update(const Mutation& mutate, std::chrono::milliseconds wait, FolderSync folderSync);
    void updateWhenLockIsFree(Mutation mutate, std::function<bool(bool)> finished);
    void finishOwedWrite() { replacement_.finishOwed(); }

    const fs::path plistPath_;
    fs::path lockPath() const { return fs::path(plistPath_.string() + ".lock"); }

private:
    UpdateResult updateLocked(const Mutation& mutate, FolderSync folderSync);
    void writeWhenLockIsFree(const Mutation& mutate, const std::function<bool(bool)>& finished);

    // Must stay declared ahead of the pieces: read_ holds references to files_ and folder_, and
    // members are built in declaration order and destroyed in reverse.
    const FileOperations files_;
    // The pieces; any thread (the device observer's queue, the main queue and the writer thread
    // use the suite): each guards its own state.
    PrivateFolder folder_;
    StatCachedRead read_;
    DurableReplacement replacement_;
    // The generation of the dictionary that the running mutation changes (0: read afresh); set
    // and read under the suite's lock, by whichever thread holds it.
    std::atomic<Generation> changing_{0};
};

// The two headers declare the type separately, and read() hands its callback straight through as a
// StatCachedRead::Look, which needs both to be the same type.
static_assert(std::is_same_v<SuiteDefaults::Generation, StatCachedRead::Generation>);

SuiteDefaults::SuiteDefaults(fs::path plistPath, FileOperations files)
    : file_(std::make_shared<File>(std::move(plistPath), std::move(files))) {}

SuiteDefaults::~SuiteDefaults() = default;

// With XDG_CONFIG_HOME unset or relative, HOME=/home/u and suite "x", the result is
// /home/u/.config/x/x.plist. An empty path means that no absolute base was found.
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

std::unique_ptr<SuiteDefaults> SuiteDefaults::ofThisBuild() {
    return std::make_unique<SuiteDefaults>(plistPathForSuite(build::kPreferencesSuite));
}


const fs::path& SuiteDefaults::plistPath() const { return file_->plistPath_; }
fs::path SuiteDefaults::lockPath() const { return file_->lockPath(); }

bool SuiteDefaults::read(const std::function<void(const Plist&, Generation)>& look) {
    return file_->read(look);
}

bool SuiteDefaults::changesGeneration(Generation generation) const {
    return file_->changesGeneration(generation);
}

SuiteDefaults::UpdateResult SuiteDefaults::update(const Mutation& mutate, std::chrono::milliseconds wait,
                                                  FolderSync folderSync) {
    return file_->update(mutate, wait, folderSync);
}

void SuiteDefaults::finishOwedWrite() { file_->finishOwedWrite(); }

void SuiteDefaults::updateWhenLockIsFree(Mutation mutate, std::function<bool(bool)> finished) {
    file_->updateWhenLockIsFree(std::move(mutate), std::move(finished));
}

SuiteDefaults::UpdateResult SuiteDefaults::File::update(const Mutation& mutate, std::chrono::milliseconds wait,
                                                        FolderSync folderSync) {
    // Comes before the lock because the lock file lies in this same folder. The lock object then
    // lives until the function returns, so it covers the whole read-modify-write.
    if (folder_.check(true) != PrivateFolder::State::ours) return UpdateResult::failed;
    FileLock lock(files_, lockPath(), wait);
    if (lock.busy()) return UpdateResult::lockBusy;
    if (!lock.locked()) {
        // Writing without the lock could undo a write of the main application's.
        log::helperLog().error("cannot update preferences file {}: {}", plistPath_.string(), lock.error());
        return UpdateResult::failed;
    }
    return updateLocked(mutate, folderSync);
}

// The caller holds the suite's lock throughout. An absent or unparsable file goes on to the
// mutation with an empty dictionary; only refused and failed end the update here.
SuiteDefaults::UpdateResult SuiteDefaults::File::updateLocked(const Mutation& mutate, FolderSync folderSync) {
    Plist dict;
    mode_t mode = 0600;
    Generation generation = 0;
    const auto read = read_.readToChange(dict, mode, generation);
    if (read == StatCachedRead::Result::refused) return UpdateResult::failed;
    if (read == StatCachedRead::Result::failed) {
        // Never write what we could not read: the main application's keys would be lost.
        log::helperLog().error("cannot update preferences file {}: cannot read it: {}", plistPath_.string(),
                               std::strerror(errno));
        return UpdateResult::failed;
    }
    // Published just for the length of the mutation, so that changesGeneration, called from inside
    // it, can tell whether the caller's parsed state matches dict.
    changing_ = generation;
    const bool changed = mutate(dict);
    changing_ = 0;
    if (!changed) {
        // readToChange took the kept dictionary out of the cache; handing it back under its old
        // generation spares the next read a parse.
        read_.giveBack(std::move(dict), generation);
        return UpdateResult::done;
    }
    // The file is about to change: what was kept no longer is the file, whatever the write's end.
    read_.forget();
    std::string bytes = xmlPropertyList(dict.get());
    // A file that our own next read would refuse is never written: the entries stay in memory.
    if (auto refused = StatCachedRead::refusalOf(bytes)) {
        log::helperLog().error("cannot update preferences file {}: what it would hold could not be read back: {}",
                               plistPath_.string(), *refused);
        return UpdateResult::failed;
    }
    struct timespec modified {};
    // The second argument is true only when a file was there but did not parse, the case in which
    // it is kept aside. On failure nothing is kept, since forget() has already run, and the next
    // read goes to the file.
    if (!replacement_.replace(bytes, read == StatCachedRead::Result::unreadable, mode, folderSync, modified))
        return UpdateResult::failed;
    read_.keepWritten(std::move(dict), std::move(bytes), modified);
    return UpdateResult::done;
}

void SuiteDefaults::File::updateWhenLockIsFree(Mutation mutate, std::function<bool(bool)> finished) {
    log::helperLog().info("preferences file {} is locked by another process; writing it once the lock is free",
                          plistPath_.string());
    // The thread is detached, so its copy of the shared pointer is what keeps the File alive once
    // the SuiteDefaults is gone.
    std::thread([self = shared_from_this(), mutate = std::move(mutate), finished = std::move(finished)] {
        self->writeWhenLockIsFree(mutate, finished);
    }).detach();
}

void SuiteDefaults::File::writeWhenLockIsFree(const Mutation& mutate,
                                              const std::function<bool(bool)>& finished) {
    pthread_setname_np(pthread_self(), "suite writer");
    dispatch::giveThreadSignalStack();
    // Each round takes the lock afresh and reads the file again, so changes made by other
    // processes between rounds are kept.
    for (bool again = true; again;) {
        bool ok = false;
        std::optional<FileLock> lock;
        // nullopt sets no limit on the wait, unlike the bounded wait in update(). If the folder
        // check fails, lock stays empty and the round counts as failed.
        if (folder_.check(true) == PrivateFolder::State::ours) lock.emplace(files_, lockPath(), std::nullopt);
        if (lock && lock->locked()) {
            // Uses atOnce so that this thread leaves no folder sync for someone else to finish.
            ok = updateLocked(mutate, FolderSync::atOnce) == UpdateResult::done;
            if (ok) log::helperLog().debug("preferences file {} updated after the lock was freed", plistPath_.string());
        } else if (lock) {
            log::helperLog().error("cannot update preferences file {}: {}", plistPath_.string(), lock->error());
        }
        // Let go before finished runs, so that other processes need not wait for the callback.
        lock.reset();
        // finished is told of failures too, and its answer alone decides whether another round
        // follows.
        again = finished(ok);
    }
}

} // namespace ampora::suite
