#pragma once
// Keeping one preference entry per device: the merge of the connected devices into the
// stored entries.
#include "core/devices/Device.h"
#include "core/preferences/PreferenceEntry.h"

#include <optional>
#include <vector>

namespace ampora::preferences {

// The entry of one connected device; its switch comes from the first stored entry with the
// device's preference identifier, or else from the default of its kind.
PreferenceEntry makePreferenceEntry(const devices::Device& device,
                                               const std::vector<PreferenceEntry>& stored);

// Fresh entries for the devices in device order, then the stored entries of devices not
// connected, duplicates dropped (first wins), stably sorted by sortOrder then deviceName.
// None when the result equals stored (nothing to write).
std::optional<std::vector<PreferenceEntry>>
mergedPreferenceEntries(const devices::DeviceList& devices, const std::vector<PreferenceEntry>& stored);

// On for mice, keyboards and headsets.
bool defaultNotificationsEnabled(devices::DeviceKind kind);

} // namespace ampora::preferences
