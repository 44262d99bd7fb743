/*
 * Turns device kinds and battery level kinds into the sort keys and names that the rest of the
 * program uses, and compares, copies and prints devices. Comparing, copying and printing read a
 * device through its virtual accessors, so they work across different Device subclasses. The two
 * name functions share one table, indexed by the enumerator's value.
 */
#include "core/devices/Device.h"

#include <fmt/core.h>

namespace ampora::devices {

DeviceSortOrder sortOrderForKind(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::computer: return DeviceSortOrder::computer;
    case DeviceKind::mouse: return DeviceSortOrder::mouse;
    case DeviceKind::keyboard: return DeviceSortOrder::keyboard;
    case DeviceKind::touchpad: return DeviceSortOrder::touchpad;
    case DeviceKind::headset: return DeviceSortOrder::headset;
    case DeviceKind::speaker: return DeviceSortOrder::speaker;
    case DeviceKind::gameController: return DeviceSortOrder::gameController;
    case DeviceKind::ups: return DeviceSortOrder::ups;
    // No default case, so a compiler that checks switches can point out a new kind; unknown and
    // values outside the enum sort last, as other.
    case DeviceKind::unknown: break;
    }
    return DeviceSortOrder::other;
}

namespace {
// Must keep the order of BatteryLevelKind: the entry at index i names the enumerator of value i.
constexpr const char* kLevelKindNames[] = {"percentage", "unknown", "critical", "low", "normal", "high", "full"};
}

// A value past the table, say 9 cast to the enum, gives "unknown" (index 1) instead of reading out
// of bounds.
const char* batteryLevelKindName(BatteryLevelKind kind) {
    auto index = static_cast<size_t>(kind);
    return index < std::size(kLevelKindNames) ? kLevelKindNames[index] : kLevelKindNames[1];
}

// The match is exact, case included: "low" is found at index 3 and gives BatteryLevelKind::low,
// while "Low" gives nullopt.
std::optional<BatteryLevelKind> batteryLevelKindNamed(std::string_view name) {
    for (size_t i = 0; i < std::size(kLevelKindNames); ++i)
        if (name == kLevelKindNames[i]) return static_cast<BatteryLevelKind>(i);
    return std::nullopt;
}

// Static, so the returned reference stays valid after the device is gone.
const std::vector<std::string>& Device::earlierPreferenceIdentifiers() const {
    static const std::vector<std::string> none;
    return none;
}

// A measured 20% and a coarse low that stands for 20 are different, because the level kinds are
// compared too.
bool Device::isEqualTo(const Device& other) const {
    return identifier() == other.identifier() && name() == other.name() &&
           batteryLevel() == other.batteryLevel() && isCharging() == other.isCharging() &&
           kind() == other.kind() && preferenceIdentifier() == other.preferenceIdentifier() &&
           preferenceName() == other.preferenceName() && batteryLevelKind() == other.batteryLevelKind() &&
           isChargingKnown() == other.isChargingKnown();
}

ConcreteDevice::ConcreteDevice(const Device& d)
    : identifier_(d.identifier()), name_(d.name()), batteryLevel_(d.batteryLevel()), isCharging_(d.isCharging()),
      kind_(d.kind()), preferenceIdentifier_(d.preferenceIdentifier()), preferenceName_(d.preferenceName()),
      earlierKeys_(d.earlierPreferenceIdentifiers()), levelKind_(d.batteryLevelKind()),
      chargingKnown_(d.isChargingKnown()) {}

// Level kind, charging known and earlier keys keep their in-class defaults; the setters change
// them afterwards.
ConcreteDevice::ConcreteDevice(std::string identifier, std::string name, uint16_t batteryLevel, bool isCharging,
                               DeviceKind kind, std::string preferenceIdentifier, std::string preferenceName)
    : identifier_(std::move(identifier)), name_(std::move(name)), batteryLevel_(batteryLevel),
      isCharging_(isCharging), kind_(kind), preferenceIdentifier_(std::move(preferenceIdentifier)),
      preferenceName_(std::move(preferenceName)) {}

std::string describe(const Device& d) {
    std::string level = d.batteryLevelKind() == BatteryLevelKind::percentage
                            ? fmt::format("{}%", d.batteryLevel())
                            : fmt::format("{} ({}%)", batteryLevelKindName(d.batteryLevelKind()), d.batteryLevel());
    const char* charging = !d.isChargingKnown() ? "" : d.isCharging() ? " charging" : "";
    return fmt::format("<device {} \"{}\" {}{}{} kind {}>", d.identifier(), d.name(), level, charging,
                       d.isChargingKnown() ? "" : " charging unknown", static_cast<int>(d.kind()));
}

} // namespace ampora::devices
