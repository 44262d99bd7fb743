#pragma once
// How one UPower device becomes a Device. The rules are a pure function of the device's
// properties as UPower sends them: no bus traffic, no logging, no state. What the rules had
// to assume, correct or refuse comes back as notes, which the provider logs. docs/upower-mapping.md describes the rules.
#include "core/devices/Device.h"
#include "base/log/Log.h"

#include <sdbus-c++/Types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ampora::upower {

// UPower's Type property.
namespace upower_type {
constexpr uint32_t kUnknown = 0;
constexpr uint32_t kLinePower = 1;
constexpr uint32_t kBattery = 2;
constexpr uint32_t kUPS = 3;
constexpr uint32_t kMouse = 5;
constexpr uint32_t kKeyboard = 6;
constexpr uint32_t kGamingInput = 12;
constexpr uint32_t kTouchpad = 14;
constexpr uint32_t kHeadset = 17;
constexpr uint32_t kSpeakers = 18;
constexpr uint32_t kHeadphones = 19;
constexpr uint32_t kBluetoothGeneric = 28;
} // namespace upower_type

// UPower's State property.
namespace upower_state {
constexpr uint32_t kUnknown = 0;
constexpr uint32_t kCharging = 1;
constexpr uint32_t kDischarging = 2;
constexpr uint32_t kEmpty = 3;
constexpr uint32_t kFullyCharged = 4;
constexpr uint32_t kPendingCharge = 5;
constexpr uint32_t kPendingDischarge = 6;
} // namespace upower_state

// UPower's BatteryLevel property: None for a device that gives a percentage, else the coarse
// level the device gave (Percentage is then upowerd's stand-in for it). Discharging and Action
// belong to the same enumeration, which UPower shares with WarningLevel.
namespace upower_level {
constexpr uint32_t kUnknown = 0;
constexpr uint32_t kNone = 1;
constexpr uint32_t kDischarging = 2;
constexpr uint32_t kLow = 3;
constexpr uint32_t kCritical = 4;
constexpr uint32_t kAction = 5;
constexpr uint32_t kNormal = 6;
constexpr uint32_t kHigh = 7;
constexpr uint32_t kFull = 8;
} // namespace upower_level

// The longest name the mapping gives a device, in bytes of UTF-8: a notification's title and a
// line of ampora-ctl stay readable, and no real model name comes near it.
inline constexpr size_t kMaxDeviceNameBytes = 128;

// The object path of UPower's aggregate "display device", which is no device of its own.
inline constexpr std::string_view kUPowerDisplayDevicePath = "/org/freedesktop/UPower/devices/DisplayDevice";

// The properties of one org.freedesktop.UPower.Device that the mapping reads. A field is
// empty when UPower did not send it or sent it with the wrong type.
struct UPowerDeviceProperties {
    std::string objectPath;
    std::optional<std::string> nativePath;
    std::optional<std::string> vendor;
    std::optional<std::string> model;
    std::optional<std::string> serial;
    std::optional<uint32_t> type;
    std::optional<uint32_t> state;
    std::optional<double> percentage;
    std::optional<uint32_t> batteryLevel;
    std::optional<bool> isPresent;
    std::optional<bool> powerSupply;
    // The properties whose last value came with the wrong type, in the order they came. That
    // was logged as an error already, so what the mapping makes of the missing value is not.
    std::vector<std::string> wrongTypes;

    bool operator==(const UPowerDeviceProperties&) const = default;
};

// Something the mapping assumed, corrected or left out, worded as a log line.
struct UPowerMappingNote {
    log::Level level;
    std::string message;

    bool operator==(const UPowerMappingNote&) const = default;
};

struct UPowerDeviceMapping {
    // None when the device is left out.
    std::optional<devices::ConcreteDevice> device;
    std::vector<UPowerMappingNote> notes;
    // The reading is BlueZ's (NativePath under /org/bluez/), not the kernel's own.
    bool throughBluez = false;
};

// Copies the org.freedesktop.UPower.Device properties that the mapping reads from a GetAll
// answer or a PropertiesChanged delta into properties. A value of the wrong type leaves its
// field empty, with an error note; other names are ignored.
std::vector<UPowerMappingNote> applyUPowerProperties(UPowerDeviceProperties& properties,
                                                     const std::map<std::string, sdbus::Variant>& values);

UPowerDeviceMapping mapUPowerDevice(const UPowerDeviceProperties& properties);

// One UPower object's mapped device, with what tells its reading apart from another object's
// reading of the same device.
struct UPowerView {
    devices::ConcreteDevice device;
    bool throughBluez = false;
    // Larger when the view's reading (level, how it was read, charging) changed more recently.
    uint64_t changeOrder = 0;
    std::string objectPath;
};

// One device that UPower lists through several paths (a Bluetooth mouse as the kernel's HID
// battery and as BlueZ's battery) is one row: first (earlier in UPower's order, or the views
// merged so far) and other made into one. The row keeps first's identity and name. Its level
// is the better reading's, whatever the order: a percentage over a coarse level over none,
// then the kernel's over BlueZ's, then the one that changed last (then the object path, so
// that the choice never depends on the order). Its charging state is that reading's when it
// tells, else the other's; its kind is that reading's when known, else the other's.
UPowerView mergedUPowerViews(const UPowerView& first, const UPowerView& other);

// The parts of the mapping, for the rules' own tests.
// "AA:BB:CC:DD:EE:FF" in upper case when s is a Bluetooth address, else empty.
std::string bluetoothAddress(std::string_view s);
// The address in a kernel HID battery's name ("hid-aa:bb:cc:dd:ee:ff-battery"), else empty.
std::string hidBatteryAddress(std::string_view nativePath);
std::string upowerTransport(std::string_view nativePath);
devices::DeviceKind upowerKind(std::optional<uint32_t> type, std::optional<bool> powerSupply);
// The kind of reading a BatteryLevel gives; a value UPower does not define is unknown.
devices::BatteryLevelKind upowerLevelKind(std::optional<uint32_t> batteryLevel);
std::string upowerTypeLabel(std::optional<uint32_t> type);

} // namespace ampora::upower
