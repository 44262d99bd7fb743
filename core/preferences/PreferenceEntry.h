#pragma once
// One device's entry in the shared preferences suite.
#include <cstdint>
#include <string>

namespace ampora::preferences {

struct PreferenceEntry {
    std::string deviceIdentifier;
    std::string deviceName;
    bool notificationsEnabled = false;
    uint64_t lastRecordedBatteryPercentageLevel = 0;
    uint64_t sortOrder = 0;
    // The key the file keeps this entry under when the device has moved to a new key since
    // (deviceIdentifier): the stored entry's other keys, the main application's, come from there.
    // Empty when it is deviceIdentifier. Where the entry is written, not what it holds: not compared.
    std::string storedIdentifier;

    // Field by field, but for where the entry is stored.
    bool operator==(const PreferenceEntry& other) const {
        return deviceIdentifier == other.deviceIdentifier && deviceName == other.deviceName &&
               notificationsEnabled == other.notificationsEnabled &&
               lastRecordedBatteryPercentageLevel == other.lastRecordedBatteryPercentageLevel &&
               sortOrder == other.sortOrder;
    }
};

} // namespace ampora::preferences
