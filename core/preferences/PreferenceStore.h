#pragma once
// Where the agent keeps the device preference entries and reads the user's global notification
// switch: the preferences file shared with the main application (suite::PreferencesCenter), or a
// test's fake. Every call may come from any thread.
#include "core/preferences/PreferenceEntry.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ampora::preferences {

class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    // The stored entries in stored order; an absent list reads as empty.
    virtual std::vector<PreferenceEntry> devicePreferenceEntries() const = 0;

    // Works out the change on the stored entries and stores the list it returns, if any. change
    // may run more than once (again on entries that another writer stored meanwhile) and later,
    // on another thread: it must own what it uses. With FolderSync::owed, what a write
    // made here still has to do but nobody sees (the file's folder's fsync, the release of the
    // file it replaced) waits for finishOwedWrite(): the caller first does what others wait for.
    using EntriesChange =
        std::function<std::optional<std::vector<PreferenceEntry>>(const std::vector<PreferenceEntry>& stored)>;
    // Whether a write syncs the file's folder before it returns (atOnce), or leaves that to
    // finishOwedWrite() (owed). Either way the new file's data is on disk and in place.
    enum class FolderSync { atOnce, owed };
    virtual void modifyDevicePreferenceEntries(const EntriesChange& change, FolderSync folderSync) = 0;
    void modifyDevicePreferenceEntries(const EntriesChange& change) { modifyDevicePreferenceEntries(change, FolderSync::atOnce); }
    // Finishes a write that left work owed; nothing when none did.
    virtual void finishOwedWrite() = 0;

    // The user's global switch; absent reads as on.
    virtual bool notificationsEnabled() const = 0;
};

} // namespace ampora::preferences
