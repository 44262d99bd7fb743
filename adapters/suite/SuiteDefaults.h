#pragma once
// The preferences suite shared with the main application: one XML property-list file,
//   <configuration folder>/<suite>/<suite>.plist
// where the configuration folder is $XDG_CONFIG_HOME, else ~/.config with the home folder taken
// from $HOME or, when that is unset, from the password database (never a shared folder such as
// /tmp). The suite's folder must be a real folder of this user's (PrivateFolder); links inside it
// are not followed.
//
// The file is read and written whole. Reads take no lock and cost one stat while the file is
// unchanged (StatCachedRead). Every read-modify-write holds an exclusive flock on
// <suite>.plist.lock beside it (FileLock; the main application takes the same lock), and every
// write replaces the file atomically and durably, keeping every key it was not asked to change
// and keeping aside a file that does not parse (DurableReplacement). What is not a regular file
// (a FIFO, a folder) or is larger than StatCachedRead::kMaxFileSize is neither read nor written:
// the read never waits on it, and an update fails (logged once per such file).
//
// An update waits for the lock at most kLockWait: another process (a hung main application) can
// hold it for as long as it likes. When it is not free in time, update() says so, and
// updateWhenLockIsFree() hands the write to the suite's writer thread ("suite writer"), which
// waits in flock (the kernel wakes it the moment the lock is released; nothing polls) and makes
// the update then. The thread exists only while such a write is pending; what waits to be
// written is its caller's (PreferencesCenter), which the thread asks again after each write.
//
// A read-modify-write that fails at any step (the lock, reading the file, writing, flushing or
// renaming the new one) leaves the file as it was, logs one error line and writes nothing; the
// next update starts afresh.
#include "adapters/suite/DurableReplacement.h"
#include "adapters/suite/FileOperations.h"
#include "adapters/plist/PlistHandle.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ampora::suite {

class SuiteDefaults {
public:
    explicit SuiteDefaults(std::filesystem::path plistPath, FileOperations files = FileOperations::system());
    // A write still waiting for the lock is left to the writer thread, which ends after it.
    ~SuiteDefaults();
    SuiteDefaults(const SuiteDefaults&) = delete;
    SuiteDefaults& operator=(const SuiteDefaults&) = delete;

    // A new object on the suite of this build and its file (plistPathForSuite): the agent keeps
    // one, ampora-ctl makes its own.
    static std::unique_ptr<SuiteDefaults> ofThisBuild();
    // The file of a suite under the user's configuration folder; empty when the user has no
    // home folder at all.
    static std::filesystem::path plistPathForSuite(const std::string& suiteName);

    const std::filesystem::path& plistPath() const;
    std::filesystem::path lockPath() const;

    // The generation of a kept dictionary (see StatCachedRead): "is this still the dictionary I
    // parsed" is a comparison of numbers. 0: a dictionary that is not kept.
    using Generation = std::uint64_t;
    // Hands look the whole dictionary (an empty one when the file is absent or does not parse)
    // and its generation, for the length of the call; false, without calling it, when the file
    // exists but cannot be read (logged). Keeps what it read. look must not call into the suite.
    bool read(const std::function<void(const Plist& dict, Generation generation)>& look);

    // How long an update waits for a lock that another process holds.
    static constexpr std::chrono::milliseconds kLockWait{30};

    enum class UpdateResult {
        done,     // written, or nothing to write
        failed,   // logged; the file is as it was
        lockBusy, // another process held the lock longer than kLockWait; nothing was done
    };
    // With FolderSync::owed, update() still returns with the new file renamed into place and its
    // data on disk (whoever reads the file from then on reads the new one), and the caller
    // finishes the write with finishOwedWrite() once it has done what must not wait.
    // Changes the dictionary in place and returns whether it changed it.
    using Mutation = std::function<bool(Plist& dict)>;
    // Inside a mutation: whether the dictionary it received is the one of that generation (handed
    // over by the read, not read again). False for 0.
    bool changesGeneration(Generation generation) const;
    // Read-modify-write under the exclusive lock. mutate receives the current dictionary; only
    // when it changed it is the file replaced. mutate is not called when the lock cannot be taken
    // or the file cannot be read (a file that does not parse is read as empty).
    // wait: how long to wait for the lock (a command-line client can afford longer than the agent).
    UpdateResult update(const Mutation& mutate, std::chrono::milliseconds wait = kLockWait,
                        FolderSync folderSync = FolderSync::atOnce);
    // What writes with FolderSync::owed left, if anything: the folder's fsync, then the release
    // of the file that the new one replaced.
    void finishOwedWrite();

    // The same update, made on the writer thread as soon as the lock is free, however long that
    // takes; finished(ok) follows on that thread and says whether another write is owed, which is
    // then made the same way. The caller holds what waits to be written and calls this again
    // only once finished has said no more. Both functions must own what they use: they can run
    // after the caller has gone.
    void updateWhenLockIsFree(Mutation mutate, std::function<bool(bool ok)> finished);

private:
    class File;
    // Shared with the writer thread, which may outlive this object; File guards its own state.
    std::shared_ptr<File> file_;
};

} // namespace ampora::suite
