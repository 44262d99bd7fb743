#pragma once
// The device struct as it crosses the bus: (ssqbyuss) = identifier, name, batteryLevel,
// isCharging, kind, sortOrder, preferenceIdentifier, preferenceName.
#include "platform/devicekit/Device.h"

#include <sdbus-c++/Types.h>

#include <optional>
#include <vector>

namespace ampora::xpc {

using DeviceStruct = sdbus::Struct<std::string, std::string, uint16_t, bool, uint8_t, uint32_t, std::string, std::string>;

DeviceStruct toWire(const devicekit::Device& device);
std::vector<DeviceStruct> toWire(const std::vector<devicekit::ConcreteDevice>& devices);

} // namespace ampora::xpc
