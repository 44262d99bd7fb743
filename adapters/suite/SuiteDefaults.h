#pragma once
// The preferences suite shared with the main application: one XML property-list file,
//   <configuration folder>/<suite>/<suite>.plist
// where the configuration folder is $XDG_CONFIG_HOME, else ~/.config with the home folder taken
// from $HOME or, when that is unset, from the password database (never a shared folder such as
// /tmp). The suite's folder must be a real folder of this user's: folders the suite creates are
// 0700, and a folder that is a symbolic link, belongs to another user or can be written by the
// group or others is neither read nor written (logged). Links inside it are not followed.
//
// The file is read and written whole. Reads take no lock: every writer replaces the file by
// rename, so a read sees one whole version. Every read-modify-write holds an exclusive flock on
// <suite>.plist.lock beside it (the main application takes the same lock), and every write
// replaces the file atomically (temporary file in the same folder, fsync, rename, fsync of the
// folder), keeping every key it was not asked to change. A file that does not parse is kept aside under a name
// of its own, <suite>.plist.unreadable-<time>[-<n>], never replacing an earlier one, and logged;
// the unreadable file stays in place until its replacement is renamed over it. What is not a
// regular file (a FIFO, a folder) or is larger than maxFileSize is neither read nor written: the
// read never waits on it, and an update fails (logged once per such file).
//
// An update waits for the lock at most lockWait: another process (a hung main application) can
// hold it for as long as it likes. When it is not free in time, update() says so, and
// updateWhenLockIsFree() hands the write to the suite's writer thread ("suite writer"), which
// waits in flock (the kernel wakes it the moment the lock is released; nothing polls) and makes
// the update then. The thread exists only while such a write is pending.
//
// The dictionary last read is kept, with the identity of the file it came from (device, inode,
// size, modification and change times): as long as the file keeps that identity, reading it again
// costs one stat. A file changed within the same clock tick as our read could keep all of its
// identity, so such a read is not kept, and the next one reads the file again.
//
// A read-modify-write that fails at any step (the lock, reading the file, writing, flushing or
// renaming the new one) leaves the file as it was, logs one error line and writes nothing; the
// next update starts afresh.
#include "adapters/suite/PlistHandle.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

namespace ampora::suite {

// The file-system calls that the suite makes, one member per call, each with the meaning and
// the result of the system call it is named after (errno set on failure). The defaults are the
// system's; tests replace members to make a step fail.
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

class SuiteDefaults {
public:
    SuiteDefaults(std::string suiteName, std::filesystem::path plistPath, FileOperations files = FileOperations::system());
    // A write still waiting for the lock is left to the writer thread, which ends after it.
    ~SuiteDefaults();
    SuiteDefaults(const SuiteDefaults&) = delete;
    SuiteDefaults& operator=(const SuiteDefaults&) = delete;

    // The suite of this build and the URL of its file.
    static SuiteDefaults& suiteDefaults();
    static std::filesystem::path suiteDefaultsPlistPath();
    // The file of a suite under the user's configuration folder; empty when the user has no
    // home folder at all.
    static std::filesystem::path plistPathForSuite(const std::string& suiteName);

    const std::string& suiteName() const;
    const std::filesystem::path& plistPath() const;
    std::filesystem::path lockPath() const;

    // The whole dictionary (an empty one when the file is absent or does not parse), shared and
    // never modified; none when the file exists but cannot be read (logged).
    std::shared_ptr<const Plist> snapshot() const;

    // The largest file read: far above what the agent and the main application write.
    static constexpr uintmax_t maxFileSize = 4 << 20;

    // How long an update waits for a lock that another process holds.
    static constexpr std::chrono::milliseconds lockWait{30};

    enum class UpdateResult {
        done,     // written, or nothing to write
        failed,   // logged; the file is as it was
        lockBusy, // another process held the lock longer than lockWait; nothing was done
    };
    // What a write leaves for later: the fsync of the suite's folder, which only makes the rename
    // of the new file survive a crash of the system, and the release of the file that the new one
    // replaced (held open until then: freeing its inode is most of what a rename over it costs).
    // With owed, update() still returns with the new file renamed into place and its data on
    // disk (whoever reads the file from then on reads the new one), and the caller finishes the
    // write with finishOwedWrite() once it has done what must not wait.
    enum class FolderSync { atOnce, owed };
    // Read-modify-write under the exclusive lock. mutate receives the current dictionary
    // and returns whether it changed it; only then is the file replaced. mutate is not called
    // when the lock cannot be taken or the file cannot be read (a file that does not parse is
    // read as empty).
    // wait: how long to wait for the lock (a command-line client can afford longer than the agent).
    UpdateResult update(const std::function<bool(void* dict)>& mutate, std::chrono::milliseconds wait = lockWait,
                        FolderSync folderSync = FolderSync::atOnce);
    // What writes with FolderSync::owed left, if anything: the folder's fsync, then the release.
    void finishOwedWrite();

    // The same update, made on the writer thread as soon as the lock is free, however long that
    // takes; finished(ok) follows on that thread. A call while an earlier one still waits
    // replaces it; a call while one is being written is made after it. Both functions must own
    // what they use: they can run after the caller has gone.
    void updateWhenLockIsFree(std::function<bool(void* dict)> mutate, std::function<void(bool ok)> finished);

    class File;

private:
    std::shared_ptr<File> file_;
};

} // namespace ampora::suite
