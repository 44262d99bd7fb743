#include "platform/devicekit/PreferencesCenter.h"

#include "platform/defaults/PropertyList.h"
#include "platform/defaults/SuiteDefaults.h"
#include "platform/log/Log.h"

#include <map>

namespace ampora::devicekit {
namespace {

constexpr const char* kEntries = "devicePreferenceEntries";
constexpr const char* kNotificationsEnabled = "notificationsEnabled";
constexpr const char* kDeviceIdentifier = "deviceIdentifier";
constexpr const char* kDeviceName = "deviceName";
constexpr const char* kLevel = "lastRecordedBatteryPercentageLevel";
constexpr const char* kSortOrder = "sortOrder";

// An entry needs a string deviceIdentifier; other fields fall back to defaults.
std::optional<PreferenceEntry> parseEntry(plist_t item) {
    auto identifier = defaults::stringValue(item, kDeviceIdentifier);
    if (!identifier) return std::nullopt;
    PreferenceEntry e;
    e.deviceIdentifier = *identifier;
    e.deviceName = defaults::stringValue(item, kDeviceName).value_or("");
    e.notificationsEnabled = defaults::boolValue(item, kNotificationsEnabled).value_or(true);
    e.lastRecordedBatteryPercentageLevel = defaults::uintValue(item, kLevel).value_or(0);
    e.sortOrder = defaults::uintValue(item, kSortOrder).value_or(0);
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

// Writes entries into dict. Keys that the main application keeps inside an entry survive
// (taken from the first stored entry of the same identifier), and stored items that are not
// entries at all are kept at the end of the list.
void storeEntries(plist_t dict, const std::vector<PreferenceEntry>& entries) {
    std::map<std::string, plist_t> storedByIdentifier;
    std::vector<plist_t> foreignItems;
    plist_t old = plist_dict_get_item(dict, kEntries);
    if (old && plist_get_node_type(old) == PLIST_ARRAY) {
        uint32_t n = plist_array_get_size(old);
        for (uint32_t i = 0; i < n; ++i) {
            plist_t item = plist_array_get_item(old, i);
            auto identifier = defaults::stringValue(item, kDeviceIdentifier);
            if (!identifier)
                foreignItems.push_back(item);
            else
                storedByIdentifier.emplace(*identifier, item);
        }
    }
    plist_t array = plist_new_array();
    for (auto& e : entries) {
        auto found = storedByIdentifier.find(e.deviceIdentifier);
        plist_t item = found != storedByIdentifier.end() ? plist_copy(found->second) : plist_new_dict();
        plist_dict_set_item(item, kDeviceIdentifier, plist_new_string(e.deviceIdentifier.c_str()));
        plist_dict_set_item(item, kDeviceName, plist_new_string(e.deviceName.c_str()));
        plist_dict_set_item(item, kNotificationsEnabled, plist_new_bool(e.notificationsEnabled));
        plist_dict_set_item(item, kLevel, plist_new_uint(e.lastRecordedBatteryPercentageLevel));
        plist_dict_set_item(item, kSortOrder, plist_new_uint(e.sortOrder));
        plist_array_append_item(array, item);
    }
    for (plist_t item : foreignItems) plist_array_append_item(array, plist_copy(item));
    plist_dict_set_item(dict, kEntries, array); // frees the old array
}

} // namespace

PreferencesCenter::PreferencesCenter(defaults::SuiteDefaults& defaults, std::filesystem::path suiteDefaultsPlistURL)
    : defaults_(defaults), plistURL_(std::move(suiteDefaultsPlistURL)) {}

std::shared_ptr<const std::vector<PreferenceEntry>> PreferencesCenter::storedEntries() const {
    auto snapshot = defaults_.snapshot();
    if (!snapshot) return nullptr;
    std::lock_guard guard(parsedMutex_);
    if (parsedFrom_.lock() != snapshot || !parsed_) {
        parsed_ = std::make_shared<const std::vector<PreferenceEntry>>(parseEntries(snapshot->get()));
        parsedFrom_ = snapshot;
    }
    return parsed_;
}

std::vector<PreferenceEntry> PreferencesCenter::devicePreferenceEntries() const {
    auto stored = storedEntries();
    return stored ? *stored : std::vector<PreferenceEntry>{};
}

void PreferencesCenter::setDevicePreferenceEntries(const std::vector<PreferenceEntry>& entries) {
    defaults_.update([&](void* dict) {
        storeEntries(dict, entries);
        return true;
    });
}

void PreferencesCenter::modifyDevicePreferenceEntries(const EntriesChange& change) {
    // Most reports change nothing: decide on the entries as last read, which costs no read while
    // the file is unchanged.
    auto stored = storedEntries();
    if (!stored) return; // the file cannot be read (logged): never write over it
    auto updated = change(*stored);
    if (!updated) return;
    // Then write under the lock. Should the entries have changed since (the main application
    // wrote in between), the change is worked out again on the entries as they are now.
    defaults_.update([&](void* dict) {
        auto current = parseEntries(dict);
        if (current != *stored) updated = change(current);
        if (!updated) return false;
        storeEntries(dict, *updated);
        return true;
    });
}

bool PreferencesCenter::notificationsEnabled() const {
    auto snapshot = defaults_.snapshot();
    plist_t item = snapshot ? plist_dict_get_item(snapshot->get(), kNotificationsEnabled) : nullptr;
    if (!item) return true;
    if (plist_get_node_type(item) != PLIST_BOOLEAN) {
        log::helperLog().error("global notificationsEnabled is not a boolean; reading it as on");
        return true;
    }
    uint8_t value = 1;
    plist_get_bool_val(item, &value);
    return value != 0;
}

} // namespace ampora::devicekit
