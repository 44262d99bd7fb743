#pragma once
// The device preference entries and the global switches (notifications, analytics) in the shared
// suite: their mapping to the suite file's keys, and the agent's preference store.
#include "adapters/suite/SuiteDefaults.h"
#include "core/preferences/PreferenceStore.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>


namespace ampora::suite {

using preferences::PreferenceEntry;

class PreferencesCenter final : public preferences::PreferenceStore {
public:
    using FolderSync = suite::FolderSync;
    // storeWrites: how the writes asked for through the store interface (a device report's)
    // treat the folder's fsync. With FolderSync::owed, the owner calls finishOwedWrite() once
    // what others wait for is done (the agent: after each report).
    explicit PreferencesCenter(SuiteDefaults& defaults, FolderSync storeWrites = FolderSync::atOnce);

    // The stored entries in stored order; an absent list reads as empty.
    std::vector<PreferenceEntry> devicePreferenceEntries() const override;
    // Replaces the stored list, keeping every other key of the suite.
    void setDevicePreferenceEntries(const std::vector<PreferenceEntry>& entries, FolderSync folderSync = FolderSync::atOnce);

    // Works out the change on the stored entries (as last read, or as they wait for the lock) and
    // hands the entries that result to beforeWrite, if any; then, when change returned a list,
    // writes it under the suite's lock; should the stored entries have changed in between (the main application
    // wrote), change runs again on the entries under the lock, so that no write is ever lost.
    // An unchanged file costs no read.
    //
    // Never waits long for the lock. When another process holds it, the result is kept in memory
    // (devicePreferenceEntries() reads it) and written by the suite's writer thread once the lock
    // is free; changes made meanwhile go on in memory and are written with it. What the main
    // application wrote meanwhile is kept: an entry value that it changed wins over ours, an
    // entry that it added stays, and one that it removed stays removed unless we changed it.
    // change must own what it uses: its last call can come from the writer thread. With
    // FolderSync::owed (storeWrites, for this interface), a write made here leaves the folder's
    // fsync and the release of the file it replaced to finishOwedWrite() (a write made later by
    // the writer thread does both itself).
    void modifyDevicePreferenceEntries(const EntriesChange& change, const BeforeWrite& beforeWrite = {}) override;
    void modifyDevicePreferenceEntries(const EntriesChange& change, const BeforeWrite& beforeWrite,
                                       FolderSync folderSync);
    // Finishes a write that left work owed; nothing when none did.
    void finishOwedWrite() { defaults_.finishOwedWrite(); }

    // The user's global switch; absent reads as on.
    bool notificationsEnabled() const override;
    // Whether the user lets usage events and crash reports be sent; absent reads as on.
    bool analyticsEnabled() const;

    // For a program that changes the suite on the user's behalf and then ends (ampora-ctl): the
    // change is made under the suite's lock at once, waiting at most wait for it, and nothing is
    // kept for later. lockBusy: another process held the lock all that time; nothing was written.
    using UpdateResult = SuiteDefaults::UpdateResult;
    UpdateResult modifyDevicePreferenceEntriesNow(const EntriesChange& change, std::chrono::milliseconds wait);
    UpdateResult setNotificationsEnabledNow(bool enabled, std::chrono::milliseconds wait);
    UpdateResult setAnalyticsEnabledNow(bool enabled, std::chrono::milliseconds wait);


private:
    // A boolean switch at the suite's top level (absent or not a boolean reads as on), and its
    // write under the lock, keeping every other key.
    bool switchValue(const char* key) const;
    UpdateResult setSwitchNow(const char* key, bool enabled, std::chrono::milliseconds wait);

    // The entries of the suite's current dictionary; none when the file cannot be read. from: the
    // generation of the dictionary they were parsed from.
    std::shared_ptr<const std::vector<PreferenceEntry>> storedEntries(SuiteDefaults::Generation* from = nullptr) const;

    // The one write that waits for the lock another process holds, with the entries worked out
    // meanwhile: the suite's writer thread only asks it what to write.
    struct Pending;
    // Starts the writer thread unless it runs; pending_->mutex held.
    void writeWhenLockIsFree();

    SuiteDefaults& defaults_;
    const FolderSync storeWrites_;
    // The entries parsed from the dictionary of generation parsedGeneration_ (0: none kept); any
    // caller's thread, guarded by parsedMutex_.
    mutable std::mutex parsedMutex_;
    mutable SuiteDefaults::Generation parsedGeneration_ = 0;
    mutable std::shared_ptr<const std::vector<PreferenceEntry>> parsed_;
    // Shared with the suite's writer thread; guarded by its own mutex.
    std::shared_ptr<Pending> pending_;
};

} // namespace ampora::suite
