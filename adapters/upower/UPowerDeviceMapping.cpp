#include "adapters/upower/UPowerDeviceMapping.h"

#include "base/text/UnicodeString.h"

#include <fmt/core.h>
#include <sdbus-c++/Error.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>

namespace ampora::upower {

using devices::BatteryLevelKind;
using devices::ConcreteDevice;
using devices::DeviceKind;

namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";
constexpr std::string_view kBluezPrefix = "/org/bluez/";

std::string trimmed(std::string_view s) {
    auto first = s.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(kWhitespace);
    return std::string(s.substr(first, last - first + 1));
}

std::string trimmed(const std::optional<std::string>& s) { return s ? trimmed(std::string_view(*s)) : std::string(); }

// A string from UPower without the characters that corrupt or disguise the text around it
// (text::isUnsafeInText), each replaced by U+FFFD; clean text is kept as it is, so identifiers
// that key preference entries do not move.
struct Cleaned {
    std::string text;
    size_t replaced = 0;
};

Cleaned cleaned(std::string_view s) {
    Cleaned out;
    out.text = text::replacingCharacters(s, text::isUnsafeInText, out.replaced);
    return out;
}

// A name is shown on one line (a notification's title, a row of ampora-ctl): each run of tabs
// and line breaks inside it becomes one space.
std::string oneLine(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool inBreak = false;
    for (char c : s) {
        const bool isBreak = c == '\t' || c == '\n' || c == '\r';
        if (!isBreak)
            out += c;
        else if (!inBreak)
            out += ' ';
        inBreak = isBreak;
    }
    return out;
}

struct Charging {
    bool charging = false;
    bool known = false;
};

Charging charging(std::optional<uint32_t> state, DeviceKind kind) {
    if (!state) return {};
    switch (*state) {
    case upower_state::kCharging:
    case upower_state::kPendingCharge: return {true, true};
    // upowerd reports any peripheral at 100 % as fully charged, on a cable or not; only the
    // computer's own battery is full on line power, which is charging.
    case upower_state::kFullyCharged: return kind == DeviceKind::computer ? Charging{true, true} : Charging{};
    case upower_state::kDischarging:
    case upower_state::kEmpty:
    case upower_state::kPendingDischarge: return {false, true};
    default: return {}; // Unknown (most Bluetooth devices) and values UPower does not define
    }
}

// How good a reading is, best last: none at all, a coarse level, a percentage.
int readingRank(BatteryLevelKind kind) {
    switch (kind) {
    case BatteryLevelKind::percentage: return 2;
    case BatteryLevelKind::unknown: return 0;
    default: return 1;
    }
}

// True when a's reading is the one a row of a and b shows. A total order, so that merging any
// number of views in any order picks the same one.
bool readsBetter(const UPowerView& a, const UPowerView& b) {
    auto rank = [](const UPowerView& v) {
        return std::tuple(readingRank(v.device.batteryLevelKind()), !v.throughBluez, v.changeOrder);
    };
    if (rank(a) != rank(b)) return rank(a) > rank(b);
    return a.objectPath < b.objectPath;
}

UPowerDeviceMapping leftOut(log::Level level, std::string message) {
    UPowerDeviceMapping out;
    out.notes.push_back({level, std::move(message)});
    return out;
}

template <typename T> constexpr const char* expectedSignature();
template <> constexpr const char* expectedSignature<std::string>() { return "s"; }
template <> constexpr const char* expectedSignature<uint32_t>() { return "u"; }
template <> constexpr const char* expectedSignature<double>() { return "d"; }
template <> constexpr const char* expectedSignature<bool>() { return "b"; }

template <typename T>
void readField(std::optional<T>& field, UPowerDeviceProperties& p, const std::string& name,
               const sdbus::Variant& value, std::vector<UPowerMappingNote>& notes) {
    auto wrong = std::find(p.wrongTypes.begin(), p.wrongTypes.end(), name);
    if (!value.isEmpty() && value.containsValueOfType<T>()) {
        field = value.get<T>();
        if (wrong != p.wrongTypes.end()) p.wrongTypes.erase(wrong);
        return;
    }
    field.reset();
    if (wrong == p.wrongTypes.end()) p.wrongTypes.push_back(name);
    notes.push_back({log::Level::error,
                     fmt::format("upower device {} property {} has type \"{}\" instead of \"{}\", ignored",
                                 p.objectPath, name, value.isEmpty() ? std::string() : value.peekValueType(),
                                 expectedSignature<T>())});
}

} // namespace

std::vector<UPowerMappingNote> applyUPowerProperties(UPowerDeviceProperties& p,
                                                     const std::map<std::string, sdbus::Variant>& values) {
    std::vector<UPowerMappingNote> notes;
    for (const auto& [name, value] : values) {
        try {
            if (name == "NativePath") readField(p.nativePath, p, name, value, notes);
            else if (name == "Vendor") readField(p.vendor, p, name, value, notes);
            else if (name == "Model") readField(p.model, p, name, value, notes);
            else if (name == "Serial") readField(p.serial, p, name, value, notes);
            else if (name == "Type") readField(p.type, p, name, value, notes);
            else if (name == "State") readField(p.state, p, name, value, notes);
            else if (name == "Percentage") readField(p.percentage, p, name, value, notes);
            else if (name == "BatteryLevel") readField(p.batteryLevel, p, name, value, notes);
            else if (name == "IsPresent") readField(p.isPresent, p, name, value, notes);
            else if (name == "PowerSupply") readField(p.powerSupply, p, name, value, notes);
        } catch (const sdbus::Error& e) {
            notes.push_back({log::Level::error, fmt::format("upower device {} property {} cannot be read: {}",
                                                            p.objectPath, name, e.getMessage())});
        }
    }
    return notes;
}


std::string upowerTransport(std::string_view nativePath) {
    if (nativePath.starts_with(kBluezPrefix)) return "bluez";
    // A sysfs path names the supply by its last component.
    if (auto slash = nativePath.find_last_of('/'); slash != std::string_view::npos)
        nativePath = nativePath.substr(slash + 1);
    // The driver's prefix, without the kernel's counter ("hidpp_battery_12" -> "hidpp").
    auto end = nativePath.find_first_of("_-0123456789");
    auto prefix = nativePath.substr(0, end);
    return prefix.empty() ? std::string("upower") : std::string(prefix);
}

std::string bluetoothAddress(std::string_view s) {
    if (s.size() != 17) return {};
    std::string out(s);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i % 3 == 2) {
            if (out[i] != ':') return {};
        } else if (std::isxdigit(static_cast<unsigned char>(out[i]))) {
            out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
        } else {
            return {};
        }
    }
    return out;
}

std::string hidBatteryAddress(std::string_view nativePath) {
    constexpr std::string_view kPrefix = "hid-", kSuffix = "-battery";
    if (auto slash = nativePath.find_last_of('/'); slash != std::string_view::npos)
        nativePath = nativePath.substr(slash + 1);
    if (!nativePath.starts_with(kPrefix) || !nativePath.ends_with(kSuffix)) return {};
    return bluetoothAddress(nativePath.substr(kPrefix.size(), nativePath.size() - kPrefix.size() - kSuffix.size()));
}

UPowerView mergedUPowerViews(const UPowerView& first, const UPowerView& other) {
    const bool firstReads = readsBetter(first, other);
    const UPowerView& reading = firstReads ? first : other;
    const UPowerView& rest = firstReads ? other : first;
    // A reading that cannot tell its charging state (BlueZ's) takes the other link's; when both
    // tell, the chosen reading's holds: a stale "charging" on the other link would hide a low one.
    const ConcreteDevice& chargingFrom =
        reading.device.isChargingKnown() || !rest.device.isChargingKnown() ? reading.device : rest.device;
    const DeviceKind kind = reading.device.kind() != DeviceKind::unknown ? reading.device.kind() : rest.device.kind();
    UPowerView out = reading;
    out.device = ConcreteDevice(first.device.identifier(), first.device.name(), reading.device.batteryLevel(),
                                chargingFrom.isCharging(), kind, first.device.preferenceIdentifier(),
                                first.device.preferenceName());
    out.device.setBatteryLevelKind(reading.device.batteryLevelKind());
    out.device.setChargingKnown(chargingFrom.isChargingKnown());
    auto keys = first.device.earlierPreferenceIdentifiers();
    for (const auto& key : other.device.earlierPreferenceIdentifiers())
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    out.device.setEarlierPreferenceIdentifiers(std::move(keys));
    return out;
}

DeviceKind upowerKind(std::optional<uint32_t> type, std::optional<bool> powerSupply) {
    if (!type) return DeviceKind::unknown;
    switch (*type) {
    case upower_type::kMouse: return DeviceKind::mouse;
    case upower_type::kKeyboard: return DeviceKind::keyboard;
    case upower_type::kHeadset:
    case upower_type::kHeadphones: return DeviceKind::headset;
    case upower_type::kBattery: return powerSupply.value_or(false) ? DeviceKind::computer : DeviceKind::unknown;
    case upower_type::kGamingInput: return DeviceKind::gameController;
    case upower_type::kTouchpad: return DeviceKind::touchpad;
    case upower_type::kSpeakers: return DeviceKind::speaker;
    case upower_type::kUPS: return DeviceKind::ups;
    default: return DeviceKind::unknown;
    }
}

BatteryLevelKind upowerLevelKind(std::optional<uint32_t> batteryLevel) {
    if (!batteryLevel) return BatteryLevelKind::percentage; // an upowerd without coarse levels
    switch (*batteryLevel) {
    case upower_level::kNone: return BatteryLevelKind::percentage;
    case upower_level::kLow: return BatteryLevelKind::low;
    // Action is below Critical: the level at which the system acts.
    case upower_level::kCritical:
    case upower_level::kAction: return BatteryLevelKind::critical;
    case upower_level::kNormal: return BatteryLevelKind::normal;
    case upower_level::kHigh: return BatteryLevelKind::high;
    case upower_level::kFull: return BatteryLevelKind::full;
    // Discharging says how the level goes, not where it is.
    default: return BatteryLevelKind::unknown;
    }
}

std::string upowerTypeLabel(std::optional<uint32_t> type) {
    static constexpr const char* kLabels[] = {
        "Device",        "Power Supply",    "Battery",        "UPS",     "Monitor", "Mouse",
        "Keyboard",      "PDA",             "Phone",          "Media Player",       "Tablet",
        "Computer",      "Game Controller", "Pen",            "Touchpad",           "Modem",
        "Network Device", "Headset",        "Speakers",       "Headphones",         "Video Device",
        "Audio Device",  "Remote Control",  "Printer",        "Scanner", "Camera",  "Wearable",
        "Toy",           "Bluetooth Device",
    };
    if (!type || *type >= std::size(kLabels)) return kLabels[0];
    return kLabels[*type];
}

UPowerDeviceMapping mapUPowerDevice(const UPowerDeviceProperties& p) {
    const std::string& path = p.objectPath;

    // What is left out.
    if (path == kUPowerDisplayDevicePath)
        return leftOut(log::Level::debug, fmt::format("upower device {} is the display device, left out", path));
    if (p.type == upower_type::kLinePower)
        return leftOut(log::Level::debug, fmt::format("upower device {} is line power, left out", path));
    if (p.isPresent == false)
        return leftOut(log::Level::debug, fmt::format("upower device {} is not present, left out", path));
    // A value of the wrong type was logged as the error when it came.
    auto missingLevel = [&](std::string_view property) {
        bool wrongType = std::find(p.wrongTypes.begin(), p.wrongTypes.end(), property) != p.wrongTypes.end();
        return wrongType ? log::Level::debug : log::Level::error;
    };
    if (!p.percentage)
        return leftOut(missingLevel("Percentage"), fmt::format("upower device {} has no percentage, left out", path));
    const double percentage = *p.percentage;
    if (std::isnan(percentage))
        return leftOut(log::Level::error, fmt::format("upower device {} has percentage nan, left out", path));
    // UPower's way of saying it has no reading yet: nothing known about the state, and zero. A
    // coarse level is a reading (its stand-in is never zero), Unknown included: the device is
    // there and says it cannot tell.
    const BatteryLevelKind levelKind = upowerLevelKind(p.batteryLevel);
    if (percentage == 0 && p.state.value_or(upower_state::kUnknown) == upower_state::kUnknown &&
        levelKind == BatteryLevelKind::percentage)
        return leftOut(log::Level::debug, fmt::format("upower device {} has no battery reading yet, left out", path));

    UPowerDeviceMapping out;
    auto note = [&](log::Level level, std::string message) { out.notes.push_back({level, std::move(message)}); };

    if (!p.type) note(missingLevel("Type"), fmt::format("upower device {} has no type, taken as unknown", path));
    if (!p.isPresent) note(log::Level::debug, fmt::format("upower device {} has no presence flag, taken as present", path));
    if (!p.state) note(log::Level::debug, fmt::format("upower device {} has no state, taken as not charging", path));
    if (p.batteryLevel == upower_level::kDischarging || p.batteryLevel == upower_level::kAction)
        note(log::Level::debug, fmt::format("upower device {} has battery level {}, taken as {}", path,
                                            *p.batteryLevel, devices::batteryLevelKindName(levelKind)));
    else if (p.batteryLevel > upower_level::kFull)
        note(log::Level::error,
             fmt::format("upower device {} has battery level {}, which UPower does not define, taken as unknown", path,
                         *p.batteryLevel));
    if (p.type == upower_type::kBattery && !p.powerSupply)
        note(log::Level::debug,
             fmt::format("upower device {} has no power supply flag, taken as not the computer's battery", path));

    // Battery level: rounded to the nearest percent, clamped to 0...100.
    uint16_t level = 0;
    if (percentage < 0 || percentage > 100) {
        level = percentage < 0 ? 0 : 100;
        note(log::Level::error,
             fmt::format("upower device {} has percentage {} outside 0 to 100, clamped to {}", path, percentage, level));
    } else {
        level = static_cast<uint16_t>(std::lround(percentage));
    }

    // Identity: the serial (most peripherals: the Bluetooth address) outlives object paths and
    // kernel counters; the transport tells HID and Bluetooth views of one device apart. A
    // Bluetooth device is known by its address whichever way UPower reads it: BlueZ's battery
    // carries it as the serial, the kernel's HID battery in its name.
    auto noteReplaced = [&](const Cleaned& c, std::string_view property) {
        if (c.replaced)
            note(log::Level::error,
                 fmt::format("upower device {} has {} unsafe characters in its {}, replaced by U+FFFD", path,
                             c.replaced, property));
    };
    const std::string rawNativePath = trimmed(p.nativePath), rawSerial = trimmed(p.serial);
    const Cleaned cleanNativePath = cleaned(rawNativePath), cleanSerial = cleaned(rawSerial);
    noteReplaced(cleanSerial, "Serial");
    noteReplaced(cleanNativePath, "NativePath");
    const std::string& nativePath = cleanNativePath.text;
    const std::string& serial = cleanSerial.text;
    std::string key = bluetoothAddress(serial);
    std::vector<std::string> earlierKeys;
    if (key.empty() && serial.empty()) {
        key = hidBatteryAddress(nativePath);
        if (!key.empty()) earlierKeys.push_back(nativePath);
    }
    const bool bluetooth = !key.empty();
    if (bluetooth && !serial.empty() && serial != key) earlierKeys.push_back(serial);
    if (key.empty()) key = serial;
    if (key.empty()) key = nativePath;
    if (key.empty()) {
        key = path;
        note(log::Level::debug,
             fmt::format("upower device {} has no serial and no native path, identified by its object path", path));
    }
    // An entry kept under the identifier as it was before it was cleaned is the device's own.
    if (!serial.empty() && key == serial && cleanSerial.replaced)
        earlierKeys.push_back(rawSerial);
    else if (serial.empty() && key == nativePath && cleanNativePath.replaced)
        earlierKeys.push_back(rawNativePath);
    const std::string transport = bluetooth ? std::string("bluez")
                                  : nativePath.empty() ? std::string("upower")
                                                       : upowerTransport(nativePath);
    std::string identifier = key + "@" + transport;

    const DeviceKind kind = upowerKind(p.type, p.powerSupply);

    Cleaned model = cleaned(oneLine(trimmed(p.model)));
    noteReplaced(model, "Model");
    std::string name = std::move(model.text);
    const bool named = !name.empty();
    if (!named) {
        const Cleaned vendor = cleaned(oneLine(trimmed(p.vendor)));
        noteReplaced(vendor, "Vendor");
        const std::string label = upowerTypeLabel(p.type);
        name = vendor.text.empty() ? label : vendor.text + " " + label;
    }
    if (name.size() > kMaxDeviceNameBytes) {
        const size_t size = name.size();
        name = trimmed(text::graphemePrefix(name, kMaxDeviceNameBytes));
        note(log::Level::error,
             fmt::format("upower device {} has a name of {} bytes, cut to {}", path, size, name.size()));
    }
    if (!named)
        note(log::Level::debug, fmt::format("upower device {} has no model name, named \"{}\"", path, name));

    const Charging state = charging(p.state, kind);
    out.device = ConcreteDevice(std::move(identifier), name, level, state.charging, kind, key, name);
    out.device->setEarlierPreferenceIdentifiers(std::move(earlierKeys));
    out.device->setBatteryLevelKind(levelKind);
    out.device->setChargingKnown(state.known);
    out.throughBluez = nativePath.starts_with(kBluezPrefix);
    return out;
}

} // namespace ampora::upower
