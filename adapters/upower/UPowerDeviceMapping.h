#pragma once
// How one UPower device becomes a Device. The rules are a pure function of the device's
// properties: no D-Bus, no logging, no state. What the rules had to assume or correct comes
// back as notes, which the provider logs. docs/upower-mapping.md describes the rules.
#include "core/devices/Device.h"
#include "base/log/Log.h"

#include <cstdint>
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
};

UPowerDeviceMapping mapUPowerDevice(const UPowerDeviceProperties& properties);

// One device that UPower lists through several paths (a Bluetooth mouse as the kernel's HID
// battery and as BlueZ's battery) is one row: the two mapped views, first in UPower's order,
// made into one. The row keeps first's values; its kind is the first one known, and it is
// charging when either says so.
devices::ConcreteDevice mergedUPowerViews(const devices::ConcreteDevice& first, const devices::ConcreteDevice& other);

// The parts of the mapping, for the rules' own tests.
// "AA:BB:CC:DD:EE:FF" in upper case when s is a Bluetooth address, else empty.
std::string bluetoothAddress(std::string_view s);
// The address in a kernel HID battery's name ("hid-aa:bb:cc:dd:ee:ff-battery"), else empty.
std::string hidBatteryAddress(std::string_view nativePath);
std::string upowerTransport(std::string_view nativePath);
devices::DeviceKind upowerKind(std::optional<uint32_t> type, std::optional<bool> powerSupply);
std::string upowerTypeLabel(std::optional<uint32_t> type);

} // namespace ampora::upower
