#include "core/preferences/DevicePreferenceEntries.h"

#include "base/text/UnicodeString.h"

#include <algorithm>
#include <unordered_set>

namespace ampora::core {
using devices::PreferenceEntry;

bool defaultNotificationsEnabled(devices::DeviceKind kind) {
    return kind == devices::DeviceKind::mouse || kind == devices::DeviceKind::keyboard ||
           kind == devices::DeviceKind::headset;
}

namespace {

constexpr auto kOtherSortOrder = static_cast<uint64_t>(devices::DeviceSortOrder::other);

// The entry of a connected device, given the stored entry that is its own (none for a new
// device). What the user chose stays; what only the kind decided follows the kind:
// - an entry made while the device's kind was unknown (sort order "other") whose switch still
//   has that kind's default (off) takes the default of the kind the device turns out to have;
//   UPower learns the kind of some batteries only after it has listed them, at times later
//   than any wait would cover;
// - a device whose kind is unknown for now keeps the sort order its entry has, so that an
//   entry made for a known kind is not mistaken for one made while the kind was unknown.
PreferenceEntry entryFor(const devices::Device& device, const PreferenceEntry* own) {
    bool enabled = defaultNotificationsEnabled(device.kind());
    auto sortOrder = static_cast<uint64_t>(device.sortOrder());
    if (own) {
        const bool kindLearned = own->sortOrder == kOtherSortOrder && sortOrder != kOtherSortOrder;
        if (!(kindLearned && own->notificationsEnabled == defaultNotificationsEnabled(devices::DeviceKind::unknown)))
            enabled = own->notificationsEnabled;
        if (sortOrder == kOtherSortOrder) sortOrder = own->sortOrder;
    }
    PreferenceEntry entry{device.preferenceIdentifier(), device.preferenceName(), enabled, device.batteryLevel(),
                          sortOrder};
    // An entry found under a key the device had before moves to its present key with everything
    // the main application keeps in it.
    if (own && own->deviceIdentifier != entry.deviceIdentifier)
        entry.storedIdentifier = own->storedIdentifier.empty() ? own->deviceIdentifier : own->storedIdentifier;
    return entry;
}

// Index of the stored entry that is the device's own: the first under its key, or else the
// first under one of the keys it had before. keys holds the composed forms of the stored keys.
std::optional<size_t> ownEntry(const devices::Device& device, const std::vector<std::string>& keys) {
    auto first = [&](const std::string& key) -> std::optional<size_t> {
        auto it = std::find(keys.begin(), keys.end(), key);
        if (it == keys.end()) return std::nullopt;
        return static_cast<size_t>(it - keys.begin());
    };
    if (auto found = first(text::nfc(device.preferenceIdentifier()))) return found;
    for (const auto& earlier : device.earlierPreferenceIdentifiers())
        if (auto found = first(text::nfc(earlier))) return found;
    return std::nullopt;
}

} // namespace

PreferenceEntry makePreferenceEntry(const devices::Device& device, const std::vector<PreferenceEntry>& stored) {
    std::vector<std::string> keys;
    keys.reserve(stored.size());
    for (auto& entry : stored) keys.push_back(text::nfc(entry.deviceIdentifier));
    auto own = ownEntry(device, keys);
    return entryFor(device, own ? &stored[*own] : nullptr);
}

std::optional<std::vector<PreferenceEntry>> mergedPreferenceEntries(const devices::DeviceList& devices,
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
    // The keys of connected devices, with the keys they had before: an entry stored under an
    // earlier key is the device's own, now kept under its present key.
    std::unordered_set<std::string> freshKeys;
    for (auto& device : devices) {
        auto own = ownEntry(*device, storedKeys);
        std::string key = text::nfc(device->preferenceIdentifier());
        freshKeys.insert(key);
        for (const auto& earlier : device->earlierPreferenceIdentifiers()) freshKeys.insert(text::nfc(earlier));
        joined.push_back({entryFor(*device, own ? &stored[*own] : nullptr), std::move(key), {}});
    }
    for (size_t i = 0; i < stored.size(); ++i)
        if (!freshKeys.count(storedKeys[i])) joined.push_back({stored[i], storedKeys[i], {}});

    std::vector<Item> unique;
    unique.reserve(joined.size());
    std::unordered_set<std::string> seen;
    for (auto& item : joined) {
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
    if (result == stored) return std::nullopt;
    return result;
}

} // namespace ampora::core
