#pragma once
// Devices as the client receives them, and how ampora-ctl prints them.
#include "core/devices/Device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ampora::ctl {

struct DeviceRow {
    std::string identifier;
    std::string name;
    uint16_t batteryLevel = 0;
    bool isCharging = false;
    uint8_t kind = 0;
    uint32_t sortOrder = 0;
    std::string preferenceIdentifier;
    std::string preferenceName;
    // The device's own notification switch, from its preference entry; none without one.
    std::optional<bool> notificationsEnabled;
    // How batteryLevel and isCharging were read, from the agent's readings (an agent without
    // them gives percentages it measured and charging it knows).
    devices::BatteryLevelKind levelKind = devices::BatteryLevelKind::percentage;
    bool chargingKnown = true;
};

std::string kindName(uint8_t kind);
// An aligned table with a header line, one line per device; "no devices" when empty. Names
// and identifiers are shown through printable(). LEVEL is "15%" for a percentage, the word of a
// coarse level ("low"), or "unknown"; CHARGING is "unknown" when the device does not tell.
std::string formatTable(const std::vector<DeviceRow>& devices);
// One JSON array of objects (text::JSONObject): the device struct's fields by their names, then
// notificationsEnabled, batteryLevelKind (its name) and isChargingKnown.
std::string formatJSON(const std::vector<DeviceRow>& devices);

// s made safe to show on a terminal: control characters (C0, DEL, C1), characters that
// reorder the text around them (bidirectional embeddings, overrides and isolates) and bytes
// that are not well-formed UTF-8 each become U+FFFD. Device names come from the devices
// themselves (a Bluetooth name is whatever the device says), so they may hold anything.
std::string printable(const std::string& s);

} // namespace ampora::ctl
