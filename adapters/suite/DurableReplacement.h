#pragma once
// Replaces the suite's file whole, so that a reader finds the old file or the new one and a
// crash of the system leaves one of them: the new bytes go to a temporary file in the same
// folder (.<name>.XXXXXX, with the permissions of the file it replaces), which is synced and then
// renamed over the file, and the folder is synced after the rename. A file that did not parse is
// first kept aside under a name of its own, <name>.unreadable-<time>[-<n>], never replacing an
// earlier one: as a second link while it stays in place until the rename (moved, where the file
// system has no hard links). A step that fails leaves the file as it was and nothing of ours
// beside it, and logs one error line.
//
// Every replacement is made under the suite's lock.
#include "adapters/suite/FileOperations.h"

#include <atomic>
#include <filesystem>
#include <string>

namespace ampora::suite {

// Whether a write syncs the file's folder before it returns (atOnce), or leaves that, with the
// release of the file it replaced, to a later call (owed). Either way the new file's data is on
// disk and in place when the write returns.
enum class FolderSync { atOnce, owed };

class DurableReplacement {
public:
    DurableReplacement(const FileOperations& files, std::filesystem::path file);
    // A replaced file still held is released.
    ~DurableReplacement();
    DurableReplacement(const DurableReplacement&) = delete;
    DurableReplacement& operator=(const DurableReplacement&) = delete;

    // With FolderSync::owed, replace() returns with the new file renamed into place and its data
    // on disk, and leaves the folder's fsync and the release of the file it replaced (held open
    // until then: freeing its inode is most of what a rename over it costs) to finishOwed().
    // keepAside: the present file did not parse and gets a name of its own first; mode: the
    // permission bits of the present file (0600 when there is none). False when a step failed
    // (logged). modified: the modification time the new file was given, the fine clock's time
    // of the write, which a later change of the file's bytes does not leave as it is (see
    // StatCachedRead::keepWritten).
    bool replace(const std::string& bytes, bool keepAside, mode_t mode, FolderSync folderSync,
                 struct timespec& modified);
    // What replacements with FolderSync::owed left, if anything: the folder's fsync, then the
    // release.
    void finishOwed();

private:
    // Temporary files of writers that died before their rename, removed at the first replacement.
    void removeOrphansOnce();
    // The new bytes in a temporary file beside the file, synced; its path, empty when it could not
    // be created. why: the step that failed, if any.
    std::string writeTemporary(const std::string& bytes, mode_t mode, const struct timespec& modified,
                               std::string& why);
    struct Aside {
        std::filesystem::path path; // empty: not kept aside
        bool moved = false;         // the file left its place (no hard links)
    };
    // A new name for the unparsable file that replaces none; an empty path when it cannot be
    // given one (logged).
    Aside keepAside();
    // Renames the temporary file over the file, first opening the file that it replaces when
    // that is to be held (replaced, else -1). On failure, the file is back as it was and its
    // second name gone; returns the failed step.
    std::string renameIntoPlace(const std::string& temporary, const Aside& aside, FolderSync folderSync,
                                int& replaced);
    // The folder's fsync, at once or owed.
    void settle(FolderSync folderSync, int replaced);
    // Makes the renames made in the folder durable.
    void syncFolder();
    void holdReplaced(int fd);

    const FileOperations& files_;
    const std::filesystem::path file_;
    const std::filesystem::path folder_; // file_'s parent, split off once
    // ".<name>.": what the temporary files' names start with; "<folder>/.<name>.XXXXXX": their
    // template.
    const std::string temporaryPrefix_;
    const std::string temporaryTemplate_;
    // Set once the temporary files of dead writers have been looked for; any writing thread.
    std::atomic<bool> orphansRemoved_{false};
    // Set by a replacement that left the folder's fsync to finishOwed(); any thread.
    std::atomic<bool> folderSyncOwed_{false};
    // The file that an owed replacement replaced, held open until finishOwed() (-1: none); any
    // thread. Closing it frees it.
    std::atomic<int> replacedFd_{-1};
};

} // namespace ampora::suite
