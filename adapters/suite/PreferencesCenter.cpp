#include "adapters/suite/PreferencesCenter.h"

#include "adapters/plist/PropertyList.h"
#include "adapters/suite/SuiteDefaults.h"
#include "base/log/Log.h"
#include "base/text/UnicodeString.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ampora::suite {
namespace {

constexpr const char* kEntries = "devicePreferenceEntries";
constexpr const char* kNotificationsEnabled = "notificationsEnabled";
constexpr const char* kAnalyticsEnabled = "analyticsEnabled";
constexpr const char* kDeviceIdentifier = "deviceIdentifier";
constexpr const char* kDeviceName = "deviceName";
constexpr const char* kLevel = "lastRecordedBatteryPercentageLevel";
constexpr const char* kSortOrder = "sortOrder";

// An entry needs a string deviceIdentifier; other fields fall back to defaults.
std::optional<PreferenceEntry> parseEntry(plist_t item) {
    auto identifier = suite::stringValue(item, kDeviceIdentifier);
    if (!identifier) return std::nullopt;
    PreferenceEntry e;
    e.deviceIdentifier = *identifier;
    e.deviceName = suite::stringValue(item, kDeviceName).value_or("");
    e.notificationsEnabled = suite::boolValue(item, kNotificationsEnabled).value_or(true);
    e.lastRecordedBatteryPercentageLevel = suite::uintValue(item, kLevel).value_or(0);
    e.sortOrder = suite::uintValue(item, kSortOrder).value_or(0);
    return e;
}

std::vector<PreferenceEntry> parseEntries(plist_t dict) {
    std::vector<PreferenceEntry> out;
    plist_t array = plist_dict_get_item(dict, kEntries);
    if (!array) return out;
    if (plist_get_node_type(array) != PLIST_ARRAY) {
        log::helperLog().error("preference entries are not a list; reading them as empty");
        return out;
    }
    uint32_t n = plist_array_get_size(array);
    size_t skipped = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (auto e = parseEntry(plist_array_get_item(array, i)))
            out.push_back(std::move(*e));
        else
            ++skipped;
    }
    // Items that are not entries (no device identifier) are kept as they are on every write.
    if (skipped) log::helperLog().debug("kept {} preference list items that are not device entries", skipped);
    return out;
}

// Each sets key to value unless the item holds a node of that type and value there already, so
// that an unchanged value costs neither a free nor a new node.
void setString(plist_t item, const char* key, const std::string& value) {
    plist_t node = plist_dict_get_item(item, key);
    if (node && plist_get_node_type(node) == PLIST_STRING) {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (text && length == value.size() && std::memcmp(text, value.data(), length) == 0) return;
    }
    plist_dict_set_item(item, key, plist_new_string(value.c_str()));
}

void setBool(plist_t item, const char* key, bool value) {
    if (suite::boolValue(item, key) == std::optional(value)) return;
    plist_dict_set_item(item, key, plist_new_bool(value));
}

void setUint(plist_t item, const char* key, uint64_t value) {
    // Above INT64_MAX a stored node may be a negative number with the same bits, written as such.
    if (value <= uint64_t(INT64_MAX) && suite::uintValue(item, key) == std::optional(value)) return;
    plist_dict_set_item(item, key, plist_new_uint(value));
}

void setEntryValues(plist_t item, const PreferenceEntry& e) {
    setString(item, kDeviceIdentifier, e.deviceIdentifier);
    setString(item, kDeviceName, e.deviceName);
    setBool(item, kNotificationsEnabled, e.notificationsEnabled);
    setUint(item, kLevel, e.lastRecordedBatteryPercentageLevel);
    setUint(item, kSortOrder, e.sortOrder);
}

// Whether the stored list already holds an item for each entry, in the entries' order and each
// the first of its identifier, followed by items that are not entries alone: then writing the
// entries changes values inside those items and nothing else (what a report mostly does).
bool holdsEntriesInOrder(plist_t array, const std::vector<PreferenceEntry>& entries) {
    const uint32_t n = plist_array_get_size(array);
    if (n < entries.size()) return false;
    std::unordered_set<std::string_view> seen;
    for (uint32_t i = 0; i < n; ++i) {
        auto identifier = suite::stringValue(plist_array_get_item(array, i), kDeviceIdentifier);
        if (i >= entries.size()) {
            if (identifier) return false; // a stored entry that the list drops
            continue;
        }
        if (identifier != entries[i].deviceIdentifier || !seen.insert(entries[i].deviceIdentifier).second)
            return false;
    }
    return true;
}

// Writes entries into dict. Keys that the main application keeps inside an entry survive
// (taken from the first stored entry of the same identifier), and stored items that are not
// entries at all are kept at the end of the list.
void storeEntries(plist_t dict, const std::vector<PreferenceEntry>& entries) {
    if (plist_t stored = plist_dict_get_item(dict, kEntries);
        stored && plist_get_node_type(stored) == PLIST_ARRAY && holdsEntriesInOrder(stored, entries)) {
        for (uint32_t i = 0; i < entries.size(); ++i) setEntryValues(plist_array_get_item(stored, i), entries[i]);
        return;
    }
    std::map<std::string, plist_t> storedByIdentifier;
    std::vector<plist_t> foreignItems;
    plist_t old = plist_dict_get_item(dict, kEntries);
    if (old && plist_get_node_type(old) == PLIST_ARRAY) {
        uint32_t n = plist_array_get_size(old);
        for (uint32_t i = 0; i < n; ++i) {
            plist_t item = plist_array_get_item(old, i);
            auto identifier = suite::stringValue(item, kDeviceIdentifier);
            if (!identifier)
                foreignItems.push_back(item);
            else
                storedByIdentifier.emplace(*identifier, item);
        }
    }
    plist_t array = plist_new_array();
    for (auto& e : entries) {
        auto found = storedByIdentifier.find(e.deviceIdentifier);
        if (found == storedByIdentifier.end() && !e.storedIdentifier.empty())
            found = storedByIdentifier.find(e.storedIdentifier);
        plist_t item = found != storedByIdentifier.end() ? plist_copy(found->second) : plist_new_dict();
        setEntryValues(item, e);
        plist_array_append_item(array, item);
    }
    for (plist_t item : foreignItems) plist_array_append_item(array, plist_copy(item));
    plist_dict_set_item(dict, kEntries, array); // frees the old array
}

// Our entries carried over onto the entries as the main application has left them (theirs),
// both worked out from base: a value of an entry that the main application changed since base
// wins over ours; an entry that it added is kept, one that it created as we did is its own,
// and one that it removed stays removed unless we changed it.
std::vector<PreferenceEntry> rebase(const std::vector<PreferenceEntry>& base, const std::vector<PreferenceEntry>& ours,
                                    const std::vector<PreferenceEntry>& theirs) {
    if (theirs == base) return ours;
    auto byKey = [](const std::vector<PreferenceEntry>& list) {
        std::unordered_map<std::string, const PreferenceEntry*> map;
        for (auto& e : list) map.emplace(text::nfc(e.deviceIdentifier), &e); // the first of a key
        return map;
    };
    const auto baseByKey = byKey(base), theirsByKey = byKey(theirs);
    auto find = [](const auto& map, const std::string& key) -> const PreferenceEntry* {
        auto found = map.find(key);
        return found == map.end() ? nullptr : found->second;
    };
    std::vector<PreferenceEntry> out;
    std::unordered_set<std::string> done;
    for (auto& mine : ours) {
        std::string key = text::nfc(mine.deviceIdentifier);
        if (!done.insert(key).second) continue;
        const PreferenceEntry* was = find(baseByKey, key);
        const PreferenceEntry* now = find(theirsByKey, key);
        if (!now) {
            if (!(was && *was == mine)) out.push_back(mine);
            continue;
        }
        if (!was) {
            out.push_back(*now);
            continue;
        }
        auto pick = [](const auto& mineValue, const auto& wasValue, const auto& nowValue) {
            return nowValue != wasValue ? nowValue : mineValue;
        };
        PreferenceEntry e = mine;
        e.deviceName = pick(mine.deviceName, was->deviceName, now->deviceName);
        e.notificationsEnabled = pick(mine.notificationsEnabled, was->notificationsEnabled, now->notificationsEnabled);
        e.lastRecordedBatteryPercentageLevel = pick(mine.lastRecordedBatteryPercentageLevel,
                                                    was->lastRecordedBatteryPercentageLevel,
                                                    now->lastRecordedBatteryPercentageLevel);
        e.sortOrder = pick(mine.sortOrder, was->sortOrder, now->sortOrder);
        out.push_back(std::move(e));
    }
    for (auto& e : theirs)
        if (done.insert(text::nfc(e.deviceIdentifier)).second) out.push_back(e);
    return out;
}

} // namespace

// The write that waits for the suite's lock, the one place that holds it; every field guarded by
// mutex (the device observer's queue and the suite's writer thread).
struct PreferencesCenter::Pending {
    std::mutex mutex;
    // Set from the moment a report found the lock held until the write that holds its
    // changes has been made (or has failed, logged: the next report then starts afresh).
    bool active = false;
    // Whether the suite's writer thread runs for it.
    bool writing = false;
    // The stored entries as last read (without the lock) and ours, worked out on top of them:
    // what the agent reads while active.
    std::vector<PreferenceEntry> base;
    std::vector<PreferenceEntry> ours;
    // The latest change: it orders what is written, after the main application's entries are in.
    PreferencesCenter::EntriesChange change;
    // Counts the changes made to ours, and the one the last write took.
    uint64_t generation = 0;
    uint64_t written = 0;
};

PreferencesCenter::PreferencesCenter(SuiteDefaults& defaults, FolderSync storeWrites)
    : defaults_(defaults), storeWrites_(storeWrites), pending_(std::make_shared<Pending>()) {}

std::shared_ptr<const std::vector<PreferenceEntry>>
PreferencesCenter::storedEntries(SuiteDefaults::Generation* from) const {
    std::shared_ptr<const std::vector<PreferenceEntry>> entries;
    SuiteDefaults::Generation generation = 0;
    const bool readable = defaults_.read([&](const Plist& dict, SuiteDefaults::Generation dictGeneration) {
        std::lock_guard guard(parsedMutex_);
        if (dictGeneration == 0 || dictGeneration != parsedGeneration_ || !parsed_) {
            parsed_ = std::make_shared<const std::vector<PreferenceEntry>>(parseEntries(dict.get()));
            parsedGeneration_ = dictGeneration;
        }
        entries = parsed_;
        generation = dictGeneration;
    });
    if (!readable) return nullptr;
    if (from) *from = generation;
    return entries;
}

std::vector<PreferenceEntry> PreferencesCenter::devicePreferenceEntries() const {
    {
        std::lock_guard guard(pending_->mutex);
        if (pending_->active) return pending_->ours;
    }
    auto stored = storedEntries();
    return stored ? *stored : std::vector<PreferenceEntry>{};
}

void PreferencesCenter::setDevicePreferenceEntries(const std::vector<PreferenceEntry>& entries, FolderSync folderSync) {
    modifyDevicePreferenceEntries(
        [entries](const std::vector<PreferenceEntry>&) { return std::optional(entries); }, {}, folderSync);
}

void PreferencesCenter::modifyDevicePreferenceEntries(const EntriesChange& change,
                                                      const BeforeWrite& beforeWrite) {
    modifyDevicePreferenceEntries(change, beforeWrite, storeWrites_);
}

void PreferencesCenter::modifyDevicePreferenceEntries(const EntriesChange& change,
                                                      const BeforeWrite& beforeWrite, FolderSync folderSync) {
    {
        std::unique_lock guard(pending_->mutex);
        if (pending_->active) {
            // A write waits for the lock: go on in memory, on top of whatever the main
            // application has written meanwhile (readable without the lock).
            if (auto stored = storedEntries(); stored && *stored != pending_->base) {
                pending_->ours = rebase(pending_->base, pending_->ours, *stored);
                pending_->base = *stored;
            }
            if (auto updated = change(pending_->ours)) {
                pending_->ours = std::move(*updated);
                pending_->change = change;
                ++pending_->generation;
                // Written after the write that may be under way now.
                writeWhenLockIsFree();
            }
            if (!beforeWrite) return;
            auto entries = pending_->ours;
            guard.unlock();
            beforeWrite(entries);
            return;
        }
    }
    // Most reports change nothing: decide on the entries as last read, which costs no read while
    // the file is unchanged.
    SuiteDefaults::Generation storedFrom = 0;
    auto stored = storedEntries(&storedFrom);
    if (!stored) {
        // The file cannot be read (logged): never write over it.
        if (beforeWrite) beforeWrite({});
        return;
    }
    auto updated = change(*stored);
    if (beforeWrite) beforeWrite(updated ? *updated : *stored);
    if (!updated) return;
    // Then write under the lock. Should the entries have changed since (the main application
    // wrote in between), the change is worked out again on the entries as they are now.
    auto result = defaults_.update(
        [&](Plist& dict) {
            // Unless it is the dictionary that stored was parsed from, its entries are read again.
            if (!defaults_.changesGeneration(storedFrom)) {
                auto current = parseEntries(dict.get());
                if (current != *stored) updated = change(current);
            }
            if (!updated) return false;
            storeEntries(dict.get(), *updated);
            return true;
        },
        SuiteDefaults::kLockWait, folderSync);
    if (result != suite::SuiteDefaults::UpdateResult::lockBusy) return;
    std::lock_guard guard(pending_->mutex);
    pending_->active = true;
    pending_->base = *stored;
    pending_->ours = std::move(*updated);
    pending_->change = change;
    pending_->generation = pending_->written + 1;
    writeWhenLockIsFree();
}

void PreferencesCenter::writeWhenLockIsFree() {
    if (pending_->writing) return; // it asks for the latest entries after its write
    pending_->writing = true;
    // Only the pending entries go along: the writer thread may outlive this center.
    auto pending = pending_;
    defaults_.updateWhenLockIsFree(
        [pending](Plist& dict) {
            std::lock_guard guard(pending->mutex);
            if (!pending->active) return false;
            auto theirs = parseEntries(dict.get());
            auto entries = rebase(pending->base, pending->ours, theirs);
            if (auto ordered = pending->change(entries)) entries = std::move(*ordered);
            pending->written = pending->generation;
            if (entries == theirs) return false;
            storeEntries(dict.get(), entries);
            return true;
        },
        [pending](bool ok) {
            std::lock_guard guard(pending->mutex);
            if (ok && pending->written != pending->generation) return true; // changed meanwhile
            pending->active = false;
            pending->writing = false;
            return false;
        });
}

PreferencesCenter::UpdateResult PreferencesCenter::modifyDevicePreferenceEntriesNow(const EntriesChange& change,
                                                                                  std::chrono::milliseconds wait) {
    return defaults_.update(
        [&](Plist& dict) {
            auto updated = change(parseEntries(dict.get()));
            if (!updated) return false;
            storeEntries(dict.get(), *updated);
            return true;
        },
        wait);
}

PreferencesCenter::UpdateResult PreferencesCenter::setSwitchNow(const char* key, bool enabled,
                                                                std::chrono::milliseconds wait) {
    return defaults_.update(
        [key, enabled](Plist& dict) {
            if (suite::boolValue(dict.get(), key) == std::optional(enabled)) return false;
            plist_dict_set_item(dict.get(), key, plist_new_bool(enabled));
            return true;
        },
        wait);
}

bool PreferencesCenter::switchValue(const char* key) const {
    // Absent, unreadable and not a boolean all read as on.
    std::optional<bool> value;
    bool notBoolean = false;
    defaults_.read([&](const Plist& dict, SuiteDefaults::Generation) {
        plist_t item = plist_dict_get_item(dict.get(), key);
        notBoolean = item && plist_get_node_type(item) != PLIST_BOOLEAN;
        if (item && !notBoolean) value = suite::boolValue(dict.get(), key);
    });
    if (notBoolean) log::helperLog().error("global {} is not a boolean; reading it as on", key);
    return value.value_or(true);
}

PreferencesCenter::UpdateResult PreferencesCenter::setNotificationsEnabledNow(bool enabled,
                                                                              std::chrono::milliseconds wait) {
    return setSwitchNow(kNotificationsEnabled, enabled, wait);
}

bool PreferencesCenter::notificationsEnabled() const { return switchValue(kNotificationsEnabled); }

PreferencesCenter::UpdateResult PreferencesCenter::setAnalyticsEnabledNow(bool enabled,
                                                                          std::chrono::milliseconds wait) {
    return setSwitchNow(kAnalyticsEnabled, enabled, wait);
}

bool PreferencesCenter::analyticsEnabled() const { return switchValue(kAnalyticsEnabled); }

} // namespace ampora::suite
