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
    case DeviceKind::unknown: break;
    }
    return DeviceSortOrder::other;
}

const std::vector<std::string>& Device::earlierPreferenceIdentifiers() const {
    static const std::vector<std::string> none;
    return none;
}

bool Device::isEqualTo(const Device& other) const {
    return identifier() == other.identifier() && name() == other.name() &&
           batteryLevel() == other.batteryLevel() && isCharging() == other.isCharging() &&
           kind() == other.kind() && preferenceIdentifier() == other.preferenceIdentifier() &&
           preferenceName() == other.preferenceName();
}

ConcreteDevice::ConcreteDevice(const Device& d)
    : identifier_(d.identifier()), name_(d.name()), batteryLevel_(d.batteryLevel()), isCharging_(d.isCharging()),
      kind_(d.kind()), preferenceIdentifier_(d.preferenceIdentifier()), preferenceName_(d.preferenceName()),
      earlierKeys_(d.earlierPreferenceIdentifiers()) {}

ConcreteDevice::ConcreteDevice(std::string identifier, std::string name, uint16_t batteryLevel, bool isCharging,
                               DeviceKind kind, std::string preferenceIdentifier, std::string preferenceName)
    : identifier_(std::move(identifier)), name_(std::move(name)), batteryLevel_(batteryLevel),
      isCharging_(isCharging), kind_(kind), preferenceIdentifier_(std::move(preferenceIdentifier)),
      preferenceName_(std::move(preferenceName)) {}

std::string describe(const Device& d) {
    return fmt::format("<device {} \"{}\" {}%{} kind {}>", d.identifier(), d.name(), d.batteryLevel(),
                       d.isCharging() ? " charging" : "", static_cast<int>(d.kind()));
}

} // namespace ampora::devices
