#pragma once
// The preferences suite shared with the main application: one XML property-list file,
//   ${XDG_CONFIG_HOME:-$HOME/.config}/<suite>/<suite>.plist
// read and written whole. Every read-modify-write holds an exclusive flock on
// <suite>.plist.lock beside it (the main application takes the same lock), and every write
// replaces the file atomically (temporary file in the same folder, fsync, rename), keeping
// every key it was not asked to change. A file that does not parse is kept aside as
// <suite>.plist.unreadable-<time> and logged, never silently overwritten.
//
// The dictionary last read is kept, with the identity of the file it came from (device, inode,
// size, modification and change times): as long as the file keeps that identity, reading it again
// costs one stat. A file changed within the same clock tick as our read could keep all of its
// identity, so such a read is not kept, and the next one reads the file again.
//
// A read-modify-write that fails at any step (the lock, reading the file, writing, flushing or
// renaming the new one) leaves the file as it was, logs one error line and writes nothing; the
// next update starts afresh.
#include "platform/defaults/PlistHandle.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace ampora::defaults {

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

    static FileOperations system();
};

class SuiteDefaults {
public:
    SuiteDefaults(std::string suiteName, std::filesystem::path plistURL, FileOperations files = FileOperations::system());

    // The suite of this build and the URL of its file.
    static SuiteDefaults& suiteDefaults();
    static std::filesystem::path suiteDefaultsPlistURL();
    // The file of a suite under the user's configuration folder.
    static std::filesystem::path plistURLForSuite(const std::string& suiteName);

    const std::string& suiteName() const { return suiteName_; }
    const std::filesystem::path& plistURL() const { return plistURL_; }
    std::filesystem::path lockURL() const;

    // The whole dictionary (an empty one when the file is absent or does not parse), shared and
    // never modified; none when the file exists but cannot be read (logged).
    std::shared_ptr<const Plist> snapshot() const;

    // Read-modify-write under the exclusive lock. mutate receives the current dictionary
    // and returns whether it changed it; only then is the file replaced. mutate is not called
    // when the lock cannot be taken or the file cannot be read (a file that does not parse is
    // read as empty). Returns false when anything failed (logged once).
    bool update(const std::function<bool(void* dict)>& mutate);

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
    enum class ReadResult { read, absent, unreadable, failed };
    // Reads and parses the file. keepable receives the file's identity when the dictionary may be
    // kept: it parsed, and the file had not changed in the clock tick in which the read began.
    ReadResult readLocked(Plist& dict, std::optional<FileIdentity>* keepable = nullptr) const;
    // The kept dictionary, when the file still has the identity it had when it was read.
    std::shared_ptr<const Plist> keptIfUnchanged() const;
    void forgetKept() const;
    // Replaces the file with dict; keepAside first moves the present file (one that did not
    // parse) to <file>.unreadable-<time>.
    bool writeLocked(void* dict, bool keepAside) const;

    std::string suiteName_;
    std::filesystem::path plistURL_;
    FileOperations files_;
    // Remembers the last unreadable file reported, so that one bad file gives one error line.
    mutable std::mutex reportMutex_;
    mutable struct timespec lastReportedMtime_ {};
    // The last dictionary read and its file's identity; any thread (the device observer's queue
    // and the main queue read the suite), guarded by keptMutex_.
    mutable std::mutex keptMutex_;
    mutable std::shared_ptr<const Plist> kept_;
    mutable FileIdentity keptIdentity_;
};

} // namespace ampora::defaults
