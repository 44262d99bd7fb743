#pragma once
// The preferences suite shared with the main application: one XML property-list file,
//   ${XDG_CONFIG_HOME:-$HOME/.config}/<suite>/<suite>.plist
// read and written whole. Every read-modify-write holds an exclusive flock on
// <suite>.plist.lock beside it (the main application takes the same lock), and every write
// replaces the file atomically (temporary file in the same folder, fsync, rename), keeping
// every key it was not asked to change. A file that does not parse is kept aside as
// <suite>.plist.unreadable-<time> and logged, never silently overwritten.
#include "platform/defaults/PlistHandle.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace ampora::defaults {

class SuiteDefaults {
public:
    SuiteDefaults(std::string suiteName, std::filesystem::path plistURL);

    // The suite of this build and the URL of its file.
    static SuiteDefaults& suiteDefaults();
    static std::filesystem::path suiteDefaultsPlistURL();
    // The file of a suite under the user's configuration folder.
    static std::filesystem::path plistURLForSuite(const std::string& suiteName);

    const std::string& suiteName() const { return suiteName_; }
    const std::filesystem::path& plistURL() const { return plistURL_; }
    std::filesystem::path lockURL() const;

    // The whole dictionary (an empty one when the file is absent or does not parse).
    Plist read() const;

    // Read-modify-write under the exclusive lock. mutate receives the current dictionary
    // and returns whether it changed it; only then is the file replaced. Returns false when
    // the write failed (logged).
    bool update(const std::function<bool(void* dict)>& mutate);

private:
    Plist readLocked(bool& unreadable) const;
    bool writeLocked(void* dict) const;

    std::string suiteName_;
    std::filesystem::path plistURL_;
    // Remembers the last unreadable file reported, so that one bad file gives one error line.
    mutable std::mutex reportMutex_;
    mutable struct timespec lastReportedMtime_ {};
};

} // namespace ampora::defaults
