/*
 * Builds preference entries from the devices at hand and the entries stored earlier. A device
 * takes only its notification switch from the stored entry of the same identifier; its name,
 * battery level and sort order come from the device itself. Stored entries that no device matches
 * are carried over as they are, so an absent device keeps its setting. The merge joins both lists,
 * drops duplicates, sorts, and compares the outcome with its input, so the caller gets a list only
 * when something differs.
 */
#include "service/DevicePreferenceEntries.h"

#include "platform/text/UnicodeString.h"

#include <algorithm>
#include <unordered_set>

namespace ampora::service {
using devicekit::PreferenceEntry;

bool defaultNotificationsEnabled(devicekit::DeviceKind kind) {
    return kind == devicekit::DeviceKind::mouse || kind == devicekit::DeviceKind::keyboard ||
           kind == devicekit::DeviceKind::headset;
}

// Starts from the default for the device's kind and lets the first stored entry with an equal
// identifier override it, the same precedence that the merged list uses.
PreferenceEntry makePreferenceEntry(const devicekit::Device& device, const std::vector<PreferenceEntry>& stored) {
    bool enabled = defaultNotificationsEnabled(device.kind());
    for (auto& entry : stored) {
        if (text::unicodeEqual(entry.deviceIdentifier, device.preferenceIdentifier())) {
            enabled = entry.notificationsEnabled;
            break;
        }
    }
    return PreferenceEntry{device.preferenceIdentifier(), device.preferenceName(), enabled, device.batteryLevel(),
                           static_cast<uint64_t>(device.sortOrder())};
}

std::optional<std::vector<PreferenceEntry>> mergedPreferenceEntries(const devicekit::DeviceList& devices,
                                                                    const std::vector<PreferenceEntry>& stored) {
    // Identifiers compare by their composed forms: normalise each once.
    std::vector<std::string> storedKeys;
    storedKeys.reserve(stored.size());
    for (auto& entry : stored) storedKeys.push_back(text::nfc(entry.deviceIdentifier));

    struct Item {
        PreferenceEntry entry;
        std::string key;  // NFC of deviceIdentifier
        std::string name; // NFC of deviceName
    };
    std::vector<Item> joined;
    joined.reserve(devices.size() + stored.size());
    std::unordered_set<std::string> freshKeys;
    for (auto& device : devices) {
        std::string key = text::nfc(device->preferenceIdentifier());
        bool enabled = defaultNotificationsEnabled(device->kind());
        for (size_t i = 0; i < stored.size(); ++i) {
            if (storedKeys[i] == key) {
                enabled = stored[i].notificationsEnabled;
                break;
            }
        }
        PreferenceEntry entry{device->preferenceIdentifier(), device->preferenceName(), enabled,
                              device->batteryLevel(), static_cast<uint64_t>(device->sortOrder())};
        // The set copies key before the next line moves it away; in the opposite order it would
        // record a moved-from string.
        freshKeys.insert(key);
        joined.push_back({std::move(entry), std::move(key), {}});
    }
    for (size_t i = 0; i < stored.size(); ++i)
        if (!freshKeys.count(storedKeys[i])) joined.push_back({stored[i], storedKeys[i], {}});

    std::vector<Item> unique;
    unique.reserve(joined.size());
    std::unordered_set<std::string> seen;
    for (auto& item : joined) {
        // The first item of a key wins. Devices were joined ahead of stored entries, and each list
        // in its own order, so of two stored entries with one key the earlier stays.
        if (!seen.insert(item.key).second) continue;
        item.name = text::nfc(item.entry.deviceName);
        unique.push_back(std::move(item));
    }
    std::stable_sort(unique.begin(), unique.end(), [](const Item& a, const Item& b) {
        if (a.entry.sortOrder != b.entry.sortOrder) return a.entry.sortOrder < b.entry.sortOrder;
        return a.name < b.name; // byte order of UTF-8 = scalar-value order
    });

    std::vector<PreferenceEntry> result;
    result.reserve(unique.size());
    for (auto& item : unique) result.push_back(std::move(item.entry));
    // The comparison is by position, so a new order alone counts as a change, and so does a
    // dropped duplicate: two stored entries with one key give a result of one.
    if (result == stored) return std::nullopt;
    return result;
}

} // namespace ampora::service
