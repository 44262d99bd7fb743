#pragma once
// The device struct as it crosses the bus (xpc::DeviceStruct, generated from the interface XML).
#include "core/devices/Device.h"
#include "adapters/xpc/RemoteProtocol.h"

#include <vector>

namespace ampora::xpc {

DeviceStruct toWire(const devicekit::Device& device);
DeviceList toWire(const std::vector<devicekit::ConcreteDevice>& devices);

} // namespace ampora::xpc
