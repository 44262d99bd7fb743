#pragma once
// One device's entry in the shared preferences suite.
#include <cstdint>
#include <string>

namespace ampora::devicekit {

struct PreferenceEntry {
    std::string deviceIdentifier;
    std::string deviceName;
    bool notificationsEnabled = false;
    uint64_t lastRecordedBatteryPercentageLevel = 0;
    uint64_t sortOrder = 0;

    // Field by field.
    bool operator==(const PreferenceEntry&) const = default;
    bool isEqual(const PreferenceEntry& other) const { return *this == other; }
};

} // namespace ampora::devicekit
