/*
 * Copies devices field by field into the struct that crosses the bus, with the kind cast to 8 bits
 * and the sort order to 32; a list keeps its order.
 */
#include "adapters/xpc/DeviceWire.h"

namespace ampora::xpc {

DeviceStruct toWire(const devicekit::Device& d) {
    return DeviceStruct(d.identifier(), d.name(), d.batteryLevel(), d.isCharging(), static_cast<uint8_t>(d.kind()),
                        static_cast<uint32_t>(d.sortOrder()), d.preferenceIdentifier(), d.preferenceName());
}

DeviceList toWire(const std::vector<devicekit::ConcreteDevice>& devices) {
    DeviceList out;
    out.reserve(devices.size());
    for (auto& d : devices) out.push_back(toWire(d));
    return out;
}

} // namespace ampora::xpc
