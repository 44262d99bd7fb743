#pragma once
// What the device kit tells about one device.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ampora::devices {

// Category of a device. Mouse, keyboard and headset (1, 2, 4) are the peripherals whose
// low-battery notifications are on by default.
enum class DeviceKind : uint8_t {
    unknown = 0,
    mouse = 1,
    keyboard = 2,
    computer = 3, // the computer's own battery
    headset = 4,  // headsets and headphones
    gameController = 5,
    touchpad = 6,
    speaker = 7,
    ups = 8,
};

// Sort key of a device in the preference list; the raw value is the declaration position.
enum class DeviceSortOrder : uint32_t {
    computer,
    mouse,
    keyboard,
    touchpad,
    headset,
    speaker,
    gameController,
    ups,
    other,
};

DeviceSortOrder sortOrderForKind(DeviceKind kind);

// How a device gives its battery level: a percentage it measured, or one of the coarse levels
// that some devices report instead. For a coarse level, batteryLevel is a stand-in number (the
// one UPower gives for it), kept so that the low-battery rule and older clients go on working;
// what a person is shown is the level's word. unknown: the device gave no reading at all.
enum class BatteryLevelKind : uint8_t {
    percentage,
    unknown,
    critical,
    low,
    normal,
    high,
    full,
};

// "percentage", "unknown", "critical", "low", "normal", "high", "full": the names clients see.
const char* batteryLevelKindName(BatteryLevelKind kind);
// The kind of that name, if it is one.
std::optional<BatteryLevelKind> batteryLevelKindNamed(std::string_view name);

class Device {
public:
    virtual ~Device() = default;

    virtual const std::string& identifier() const = 0;
    virtual const std::string& name() const = 0;
    virtual uint16_t batteryLevel() const = 0;
    virtual bool isCharging() const = 0;
    virtual DeviceKind kind() const = 0;
    virtual const std::string& preferenceIdentifier() const = 0;
    virtual const std::string& preferenceName() const = 0;
    // Keys under which earlier versions kept this device's preference entry; an entry stored
    // under one of them is this device's when none is stored under preferenceIdentifier.
    virtual const std::vector<std::string>& earlierPreferenceIdentifiers() const;
    // How batteryLevel was read (a percentage unless the device gives only a coarse level).
    virtual BatteryLevelKind batteryLevelKind() const { return BatteryLevelKind::percentage; }
    // False when the device does not tell whether it charges: isCharging is then false, a guess.
    virtual bool isChargingKnown() const { return true; }

    // True when every field of other equals this device's, how its level and charging were read
    // included (the earlier keys are no field). The same for every device, like sortOrder.
    bool isEqualTo(const Device& other) const;
    DeviceSortOrder sortOrder() const { return sortOrderForKind(kind()); }
};

using DeviceList = std::vector<std::shared_ptr<const Device>>;

// A plain copy of a device: what the provider reports and what crosses to clients.
class ConcreteDevice final : public Device {
public:
    ConcreteDevice() = default;
    explicit ConcreteDevice(const Device& device);
    ConcreteDevice(std::string identifier, std::string name, uint16_t batteryLevel, bool isCharging, DeviceKind kind,
                   std::string preferenceIdentifier, std::string preferenceName);

    const std::string& identifier() const override { return identifier_; }
    const std::string& name() const override { return name_; }
    uint16_t batteryLevel() const override { return batteryLevel_; }
    bool isCharging() const override { return isCharging_; }
    DeviceKind kind() const override { return kind_; }
    const std::string& preferenceIdentifier() const override { return preferenceIdentifier_; }
    const std::string& preferenceName() const override { return preferenceName_; }
    const std::vector<std::string>& earlierPreferenceIdentifiers() const override { return earlierKeys_; }
    void setEarlierPreferenceIdentifiers(std::vector<std::string> keys) { earlierKeys_ = std::move(keys); }
    BatteryLevelKind batteryLevelKind() const override { return levelKind_; }
    void setBatteryLevelKind(BatteryLevelKind kind) { levelKind_ = kind; }
    bool isChargingKnown() const override { return chargingKnown_; }
    void setChargingKnown(bool known) { chargingKnown_ = known; }

    bool operator==(const ConcreteDevice& other) const { return isEqualTo(other); }

private:
    std::string identifier_;
    std::string name_;
    uint16_t batteryLevel_ = 0;
    bool isCharging_ = false;
    DeviceKind kind_ = DeviceKind::unknown;
    std::string preferenceIdentifier_;
    std::string preferenceName_;
    std::vector<std::string> earlierKeys_;
    BatteryLevelKind levelKind_ = BatteryLevelKind::percentage;
    bool chargingKnown_ = true;
};

// A readable form for log lines.
std::string describe(const Device& device);

} // namespace ampora::devices
