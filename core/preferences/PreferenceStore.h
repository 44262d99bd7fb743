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
    // on another thread: it must own what it uses.
    using EntriesChange =
        std::function<std::optional<std::vector<PreferenceEntry>>(const std::vector<PreferenceEntry>& stored)>;
    // The entries the store holds once the change is stored (the stored ones when change returns
    // none), as worked out in memory: called once, on the caller's thread, before the store
    // writes or waits for anything, so that what depends only on the entries need not wait for
    // them to be kept.
    using BeforeWrite = std::function<void(const std::vector<PreferenceEntry>& entries)>;
    virtual void modifyDevicePreferenceEntries(const EntriesChange& change, const BeforeWrite& beforeWrite = {}) = 0;

    // The user's global switch; absent reads as on.
    virtual bool notificationsEnabled() const = 0;
};

} // namespace ampora::preferences
