#pragma once
// Devices as the client receives them, and how ampora-ctl prints them.
#include <cstdint>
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
};

std::string kindName(uint8_t kind);
// An aligned table with a header line; "no devices" when empty.
std::string formatTable(const std::vector<DeviceRow>& devices);
// One JSON array of objects.
std::string formatJSON(const std::vector<DeviceRow>& devices);
std::string jsonString(const std::string& s);

} // namespace ampora::ctl
