/*
 * Copies what each device's getters return into the generated D-Bus structs, one element per
 * device in input order, so entries of both lists match by index.
 */
#include "adapters/service/DeviceWire.h"

namespace ampora::service {

DeviceStruct toWire(const devices::Device& d) {
    // Arguments match ssqbyuss by position: kind goes out as the byte y, sortOrder as the 32-bit
    // u.
    return DeviceStruct(d.identifier(), d.name(), d.batteryLevel(), d.isCharging(), static_cast<uint8_t>(d.kind()),
                        static_cast<uint32_t>(d.sortOrder()), d.preferenceIdentifier(), d.preferenceName());
}

DeviceList toWire(const std::vector<devices::ConcreteDevice>& devices) {
    DeviceList out;
    out.reserve(devices.size());
    for (auto& d : devices) out.push_back(toWire(d));
    return out;
}

ReadingList toReadings(const std::vector<devices::ConcreteDevice>& devices) {
    ReadingList out;
    out.reserve(devices.size());
    for (auto& d : devices)
        out.emplace_back(d.identifier(), devices::batteryLevelKindName(d.batteryLevelKind()), d.isChargingKnown());
    return out;
}

} // namespace ampora::service
