#pragma once
// The device struct as it crosses the bus (service::DeviceStruct, generated from the interface XML),
// and how its level and charging were read (service::ReadingStruct).
#include "core/devices/Device.h"
#include "adapters/service/RemoteProtocol.h"

#include <vector>

namespace ampora::service {

DeviceStruct toWire(const devices::Device& device);
DeviceList toWire(const std::vector<devices::ConcreteDevice>& devices);
// In the order of devices, as toWire lists them.
ReadingList toReadings(const std::vector<devices::ConcreteDevice>& devices);

} // namespace ampora::service
