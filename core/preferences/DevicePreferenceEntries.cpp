#include "core/preferences/DevicePreferenceEntries.h"

#include "base/text/UnicodeString.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ampora::preferences {
using preferences::PreferenceEntry;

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
//   entry made for a known kind is not mistaken for one made while the kind was unknown;
// - a device whose level is unknown keeps the level its entry has.
PreferenceEntry entryFor(const devices::Device& device, const PreferenceEntry* own) {
    bool enabled = defaultNotificationsEnabled(device.kind());
    auto sortOrder = static_cast<uint64_t>(device.sortOrder());
    if (own) {
        const bool kindLearned = own->sortOrder == kOtherSortOrder && sortOrder != kOtherSortOrder;
        if (!(kindLearned && own->notificationsEnabled == defaultNotificationsEnabled(devices::DeviceKind::unknown)))
            enabled = own->notificationsEnabled;
        if (sortOrder == kOtherSortOrder) sortOrder = own->sortOrder;
    }
    // An unknown level is no reading (its number is a stand-in): the entry keeps the last level the
    // device gave.
    uint64_t level = device.batteryLevel();
    if (own && device.batteryLevelKind() == devices::BatteryLevelKind::unknown)
        level = own->lastRecordedBatteryPercentageLevel;
    PreferenceEntry entry{device.preferenceIdentifier(), device.preferenceName(), enabled, level, sortOrder};
    // An entry found under a key the device had before moves to its present key with everything
    // the main application keeps in it.
    if (own && own->deviceIdentifier != entry.deviceIdentifier)
        entry.storedIdentifier = own->storedIdentifier.empty() ? own->deviceIdentifier : own->storedIdentifier;
    return entry;
}

// Composed forms of texts, as views: of the text itself when it is ASCII (composed already),
// else of a composed copy kept here. Each view lives as long as its text and this.
class Composed {
public:
    std::string_view operator()(const std::string& s) {
        if (text::isAscii(s)) return s;
        return copies_.emplace_back(text::nfc(s)); // a deque: earlier copies stay where they are
    }

private:
    std::deque<std::string> copies_;
};

// The index of the first stored entry under each composed key.
using KeyIndex = std::unordered_map<std::string_view, size_t>;
KeyIndex indexOf(const std::vector<std::string_view>& keys) {
    KeyIndex index;
    index.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i], i); // the first stays
    return index;
}

// Index of the stored entry that is the device's own: the first under its key, or else the
// first under one of the keys it had before. index holds the composed forms of the stored keys.
std::optional<size_t> ownEntry(const devices::Device& device, const KeyIndex& index) {
    auto first = [&](const std::string& key) -> std::optional<size_t> {
        auto it = index.find(key);
        if (it == index.end()) return std::nullopt;
        return it->second;
    };
    if (auto found = first(text::nfc(device.preferenceIdentifier()))) return found;
    for (const auto& earlier : device.earlierPreferenceIdentifiers())
        if (auto found = first(text::nfc(earlier))) return found;
    return std::nullopt;
}

} // namespace

PreferenceEntry makePreferenceEntry(const devices::Device& device, const std::vector<PreferenceEntry>& stored) {
    Composed composed;
    std::vector<std::string_view> keys;
    keys.reserve(stored.size());
    for (auto& entry : stored) keys.push_back(composed(entry.deviceIdentifier));
    auto own = ownEntry(device, indexOf(keys));
    return entryFor(device, own ? &stored[*own] : nullptr);
}

std::optional<std::vector<PreferenceEntry>> mergedPreferenceEntries(const devices::DeviceList& devices,
                                                                    const std::vector<PreferenceEntry>& stored) {
    // Identifiers compare by their composed forms: normalise each once. Entries are not copied
    // until the result is known to differ from what is stored: the rows below point at them.
    Composed composed;
    std::vector<std::string_view> storedKeys;
    storedKeys.reserve(stored.size());
    for (auto& entry : stored) storedKeys.push_back(composed(entry.deviceIdentifier));
    const auto storedIndex = indexOf(storedKeys);

    // The connected devices' entries, each with its key; the keys they had before join the
    // fresh keys: an entry stored under an earlier key is the device's own, now kept under its
    // present key.
    std::vector<PreferenceEntry> fresh;
    std::vector<std::string_view> freshKeyList; // the devices' keys, then their earlier keys
    fresh.reserve(devices.size());
    freshKeyList.reserve(devices.size());
    for (auto& device : devices) {
        auto own = ownEntry(*device, storedIndex);
        fresh.push_back(entryFor(*device, own ? &stored[*own] : nullptr));
        freshKeyList.push_back(composed(device->preferenceIdentifier()));
    }
    for (auto& device : devices)
        for (const auto& earlier : device->earlierPreferenceIdentifiers()) freshKeyList.push_back(composed(earlier));
    std::unordered_set<std::string_view> freshKeys(freshKeyList.begin(), freshKeyList.end());

    // The devices' entries first, then the stored entries of devices not connected; one row per
    // key, the first.
    struct Row {
        const PreferenceEntry* entry;
        std::string_view name; // NFC of deviceName
    };
    std::vector<Row> rows;
    rows.reserve(fresh.size() + stored.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(fresh.size() + stored.size());
    auto add = [&](const PreferenceEntry& entry, std::string_view key) {
        if (seen.insert(key).second) rows.push_back({&entry, composed(entry.deviceName)});
    };
    for (size_t i = 0; i < fresh.size(); ++i) add(fresh[i], freshKeyList[i]);
    for (size_t i = 0; i < stored.size(); ++i)
        if (!freshKeys.count(storedKeys[i])) add(stored[i], storedKeys[i]);

    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.entry->sortOrder != b.entry->sortOrder) return a.entry->sortOrder < b.entry->sortOrder;
        return a.name < b.name; // byte order of UTF-8 = scalar-value order
    });

    if (rows.size() == stored.size() &&
        std::equal(rows.begin(), rows.end(), stored.begin(), [](const Row& row, const PreferenceEntry& entry) {
            return *row.entry == entry;
        }))
        return std::nullopt;
    std::vector<PreferenceEntry> result;
    result.reserve(rows.size());
    for (auto& row : rows) result.push_back(*row.entry);
    return result;
}

} // namespace ampora::preferences
