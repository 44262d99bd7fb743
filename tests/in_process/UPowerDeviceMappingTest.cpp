/*
 * Checks how the raw properties UPower gives for a device become one of the program's own devices,
 * and what is said in the notes along the way. The helpers build a plain property set and change
 * it per case; mapUPowerDevice then gives back an optional device, the notes about what was
 * assumed or left out, and whether the reading came through BlueZ. Such results, as views, go on
 * to mergedUPowerViews, which makes one row of several UPower objects that are the same device.
 * The last test covers the step that comes first in that path, filling the property set from typed
 * D-Bus values. The tests share constants and helpers but no changing state, so they can run in
 * any order.
 */
#include "adapters/upower/UPowerDeviceMapping.h"
#include "base/text/UnicodeString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <tuple>

using namespace ampora;
using namespace ampora::devices;
using namespace ampora::upower;

namespace {

// Stands in the expected values as well as the input: a device with neither serial nor native path
// is keyed on its object path, giving this path followed by "@upower", and the expected notes name
// the device by it.
constexpr const char* kPath = "/org/freedesktop/UPower/devices/dev_1";

// A present, discharging device of type t at 50 percent with no name or identity of its own.
UPowerDeviceProperties device(uint32_t t) {
    // What is not set below keeps its default, so the optional strings and the coarse battery
    // level start out as not sent. A case thus spells out just what it is about.
    UPowerDeviceProperties p;
    p.objectPath = kPath;
    p.type = t;
    // A state that settles the charging question: not charging, and known to be so. Expected has
    // the same defaults, so cases that leave the state alone need not mention it.
    p.state = upower_state::kDischarging;
    // Any reading but zero would do here. At 0 percent a device whose state is unknown or missing
    // is left out as having no reading yet, which would upset the cases that change the state
    // alone.
    p.percentage = 50.0;
    p.isPresent = true;
    return p;
}

// Repeats s as a whole, so n counts copies and not bytes: 63 copies of a two-byte letter are 126
// bytes, which matters where names are cut at a byte bound. Zero or a negative n gives an empty
// string.
std::string times(int n, std::string_view s) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Takes the properties by value and hands the copy to change, so the caller's original can be used
// again for a further variant. The callable must take its parameter by reference, or its edits are
// lost before the return.
template <typename Change> UPowerDeviceProperties with(UPowerDeviceProperties p, Change change) {
    change(p);
    return p;
}

// Filled by position in the table. A case that has to say chargingKnown must therefore write out
// levelKind before it, even when that is the default percentage.
struct Expected {
    std::string identifier;
    // Compared as the name and as the preference name alike, since the mapping is expected to give
    // both the same text.
    std::string name;
    // The percentage after rounding and clamping: 57.5 becomes 58, -3 becomes 0 and 100.4 becomes
    // 100.
    uint16_t batteryLevel;
    bool isCharging;
    DeviceKind kind;
    // The part of the identifier before the "@": "4A3B2C1D" for "4A3B2C1D@hidpp". It is the
    // trimmed serial if there is one, else the native path, else the object path.
    std::string preferenceIdentifier;
    BatteryLevelKind levelKind = BatteryLevelKind::percentage;
    // False when the state leaves charging open. isCharging is then false as well, so a reader has
    // to look at this field to tell "not charging" from "not known".
    bool chargingKnown = true;
};

struct Case {
    // Printed with a failure to name the row, as all rows go through the same assertions.
    const char* what;
    UPowerDeviceProperties in;
    std::optional<Expected> out; // none: left out
};

} // namespace

// Each row starts from device() and changes a few fields, so what differs from a present,
// discharging device at 50 percent is what the row is about. The rows go through identity and
// name, level and charging, coarse levels, and last the devices that are left out.
TEST(UPowerDeviceMapping, MapsDevicesByTheTable) {
    const double inf = std::numeric_limits<double>::infinity();
    // Unlike infinity, which has a side to be clamped to, NaN gives no level at all, so its row
    // expects no device.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        // Identity, name and kind.
        {"bluetooth mouse",
         with(device(upower_type::kMouse),
              [](auto& p) {
                  // The transport after the "@" comes from this path, while the key before it
                  // comes from the serial. A BlueZ path is recognised as such; the start of its
                  // last component, "dev", is not used.
                  p.nativePath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
                  p.serial = "AA:BB:CC:DD:EE:01";
                  p.model = "Glide";
                  // Leaves charging unknown but does not throw the reading away, because 15
                  // percent is not zero. The same state at 0 percent is among the rows that are
                  // left out.
                  p.state = upower_state::kUnknown;
                  p.percentage = 15.0;
              }),
         Expected{"AA:BB:CC:DD:EE:01@bluez", "Glide", 15, false, DeviceKind::mouse, "AA:BB:CC:DD:EE:01",
                  BatteryLevelKind::percentage, false}},
        {"hid++ keyboard, serial and model trimmed, half rounds up",
         with(device(upower_type::kKeyboard),
              [](auto& p) {
                  // The transport is what comes before the underscore, "hidpp". The number at the
                  // end is not part of it, so it does not reach an identifier that has a serial as
                  // its key.
                  p.nativePath = "hidpp_battery_12";
                  // Trimmed at both ends before it becomes the key; otherwise the space and the
                  // line break would end up in the identifier.
                  p.serial = " 4A3B2C1D\n";
                  p.model = "  Keys  ";
                  p.state = upower_state::kCharging;
                  // Exactly representable in binary, so the row really tests the half: it goes up
                  // to 58.
                  p.percentage = 57.5;
              }),
         Expected{"4A3B2C1D@hidpp", "Keys", 58, true, DeviceKind::keyboard, "4A3B2C1D"}},
        {"computer battery keyed on its native path, named by vendor",
         with(device(upower_type::kBattery),
              [](auto& p) {
                  p.nativePath = "BAT0";
                  // An empty serial counts as none, so the key falls back to the native path:
                  // "BAT0@BAT".
                  p.serial = "";
                  p.vendor = "LGC ";
                  // A model of blanks counts as no model. The name is then the trimmed vendor
                  // followed by the word for the type, "LGC Battery"; without a vendor the word
                  // stands alone, as in the next row.
                  p.model = " ";
                  // Does two things for a battery: it makes the kind computer, and it lets the
                  // fully charged state count as charging. Without it the same state leaves
                  // charging unknown, as a later row expects.
                  p.powerSupply = true;
                  p.state = upower_state::kFullyCharged;
                  p.percentage = 100.0;
              }),
         Expected{"BAT0@BAT", "LGC Battery", 100, true, DeviceKind::computer, "BAT0"}},
        {"a battery that powers nothing is no computer",
         with(device(upower_type::kBattery), [](auto& p) { p.nativePath = "BAT1"; p.powerSupply = false; }),
         Expected{"BAT1@BAT", "Battery", 50, false, DeviceKind::unknown, "BAT1"}},
        {"headset pending charge",
         with(device(upower_type::kHeadset), [](auto& p) { p.state = upower_state::kPendingCharge; }),
         Expected{std::string(kPath) + "@upower", "Headset", 50, true, DeviceKind::headset, kPath}},
        {"headphones", with(device(upower_type::kHeadphones), [](auto& p) { p.nativePath = "hid-x"; }),
         Expected{"hid-x@hid", "Headphones", 50, false, DeviceKind::headset, "hid-x"}},
        {"game controller",
         with(device(upower_type::kGamingInput), [](auto& p) { p.nativePath = "ps-controller-battery-aa:bb"; }),
         Expected{"ps-controller-battery-aa:bb@ps", "Game Controller", 50, false, DeviceKind::gameController,
                  "ps-controller-battery-aa:bb"}},
        {"touchpad", with(device(upower_type::kTouchpad), [](auto& p) { p.serial = "T1"; }),
         Expected{"T1@upower", "Touchpad", 50, false, DeviceKind::touchpad, "T1"}},
        {"speakers", with(device(upower_type::kSpeakers), [](auto& p) { p.serial = "S1"; }),
         Expected{"S1@upower", "Speakers", 50, false, DeviceKind::speaker, "S1"}},
        {"ups", with(device(upower_type::kUPS), [](auto& p) { p.nativePath = "ups_hiddev0"; }),
         Expected{"ups_hiddev0@ups", "UPS", 50, false, DeviceKind::ups, "ups_hiddev0"}},
        {"generic bluetooth device", with(device(upower_type::kBluetoothGeneric), [](auto& p) { p.serial = "B"; }),
         Expected{"B@upower", "Bluetooth Device", 50, false, DeviceKind::unknown, "B"}},
        {"a type UPower may add later", with(device(99), [](auto& p) { p.serial = "N"; }),
         Expected{"N@upower", "Device", 50, false, DeviceKind::unknown, "N"}},
        {"no type", with(device(0), [](auto& p) { p.type.reset(); p.vendor = "Acme"; p.serial = "X"; }),
         Expected{"X@upower", "Acme Device", 50, false, DeviceKind::unknown, "X"}},

        // Battery level and charging.
        {"negative clamps to 0", with(device(upower_type::kMouse), [](auto& p) { p.percentage = -3.0; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 0, false, DeviceKind::mouse, kPath}},
        {"above 100 clamps", with(device(upower_type::kMouse), [](auto& p) { p.percentage = 100.4; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 100, false, DeviceKind::mouse, kPath}},
        {"infinity clamps", with(device(upower_type::kMouse), [&](auto& p) { p.percentage = inf; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 100, false, DeviceKind::mouse, kPath}},
        {"99.5 rounds to 100", with(device(upower_type::kMouse), [](auto& p) { p.percentage = 99.5; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 100, false, DeviceKind::mouse, kPath}},
        {"a real zero while discharging is kept", with(device(upower_type::kMouse), [](auto& p) { p.percentage = 0.0; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 0, false, DeviceKind::mouse, kPath}},
        {"empty is not charging", with(device(upower_type::kMouse), [](auto& p) { p.state = upower_state::kEmpty; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 50, false, DeviceKind::mouse, kPath}},
        {"pending discharge is not charging",
         with(device(upower_type::kMouse), [](auto& p) { p.state = upower_state::kPendingDischarge; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 50, false, DeviceKind::mouse, kPath}},
        {"no state and no presence flag: present, not charging as far as is known",
         with(device(upower_type::kMouse), [](auto& p) { p.state.reset(); p.isPresent.reset(); }),
         Expected{std::string(kPath) + "@upower", "Mouse", 50, false, DeviceKind::mouse, kPath,
                  BatteryLevelKind::percentage, false}},
        {"a state UPower does not define tells nothing",
         with(device(upower_type::kMouse), [](auto& p) { p.state = 7u; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 50, false, DeviceKind::mouse, kPath,
                  BatteryLevelKind::percentage, false}},
        // upowerd calls any peripheral at 100 % fully charged, on a cable or not.
        {"a fully charged peripheral is not known to charge",
         with(device(upower_type::kMouse), [](auto& p) { p.state = upower_state::kFullyCharged; p.percentage = 100.0; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 100, false, DeviceKind::mouse, kPath,
                  BatteryLevelKind::percentage, false}},
        {"a fully charged battery that powers nothing is no computer's",
         with(device(upower_type::kBattery), [](auto& p) { p.state = upower_state::kFullyCharged; p.powerSupply = false; }),
         Expected{std::string(kPath) + "@upower", "Battery", 50, false, DeviceKind::unknown, kPath,
                  BatteryLevelKind::percentage, false}},
        {"a fully charged ups is no computer's battery either",
         with(device(upower_type::kUPS), [](auto& p) { p.state = upower_state::kFullyCharged; }),
         Expected{std::string(kPath) + "@upower", "UPS", 50, false, DeviceKind::ups, kPath,
                  BatteryLevelKind::percentage, false}},

        // Coarse levels: batteryLevel is upowerd's stand-in, the kind says what the device gave.
        {"battery level none is a percentage",
         with(device(upower_type::kMouse), [](auto& p) { p.batteryLevel = upower_level::kNone; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 50, false, DeviceKind::mouse, kPath}},
        {"critical", with(device(upower_type::kTouchpad), [](auto& p) { p.batteryLevel = upower_level::kCritical; p.percentage = 5.0; }),
         Expected{std::string(kPath) + "@upower", "Touchpad", 5, false, DeviceKind::touchpad, kPath,
                  BatteryLevelKind::critical}},
        {"action is below critical",
         with(device(upower_type::kTouchpad), [](auto& p) { p.batteryLevel = upower_level::kAction; p.percentage = 5.0; }),
         Expected{std::string(kPath) + "@upower", "Touchpad", 5, false, DeviceKind::touchpad, kPath,
                  BatteryLevelKind::critical}},
        {"low, state unknown",
         with(device(upower_type::kTouchpad),
              [](auto& p) { p.batteryLevel = upower_level::kLow; p.percentage = 10.0; p.state = upower_state::kUnknown; }),
         Expected{std::string(kPath) + "@upower", "Touchpad", 10, false, DeviceKind::touchpad, kPath,
                  BatteryLevelKind::low, false}},
        {"normal, charging",
         with(device(upower_type::kKeyboard),
              [](auto& p) { p.batteryLevel = upower_level::kNormal; p.percentage = 55.0; p.state = upower_state::kCharging; }),
         Expected{std::string(kPath) + "@upower", "Keyboard", 55, true, DeviceKind::keyboard, kPath,
                  BatteryLevelKind::normal}},
        {"high", with(device(upower_type::kKeyboard), [](auto& p) { p.batteryLevel = upower_level::kHigh; p.percentage = 70.0; }),
         Expected{std::string(kPath) + "@upower", "Keyboard", 70, false, DeviceKind::keyboard, kPath,
                  BatteryLevelKind::high}},
        {"full, which upowerd calls fully charged",
         with(device(upower_type::kKeyboard),
              [](auto& p) { p.batteryLevel = upower_level::kFull; p.percentage = 100.0; p.state = upower_state::kFullyCharged; }),
         Expected{std::string(kPath) + "@upower", "Keyboard", 100, false, DeviceKind::keyboard, kPath,
                  BatteryLevelKind::full, false}},
        {"unknown: listed with its stand-in, no reading",
         with(device(upower_type::kMouse), [](auto& p) { p.batteryLevel = upower_level::kUnknown; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 50, false, DeviceKind::mouse, kPath,
                  BatteryLevelKind::unknown}},
        {"discharging says nothing of the level",
         with(device(upower_type::kMouse), [](auto& p) { p.batteryLevel = upower_level::kDischarging; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 50, false, DeviceKind::mouse, kPath,
                  BatteryLevelKind::unknown}},
        {"a level UPower does not define", with(device(upower_type::kMouse), [](auto& p) { p.batteryLevel = 9u; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 50, false, DeviceKind::mouse, kPath,
                  BatteryLevelKind::unknown}},
        {"a coarse level at zero is still a reading",
         with(device(upower_type::kMouse),
              [](auto& p) { p.batteryLevel = upower_level::kUnknown; p.percentage = 0.0; p.state = upower_state::kUnknown; }),
         Expected{std::string(kPath) + "@upower", "Mouse", 0, false, DeviceKind::mouse, kPath,
                  BatteryLevelKind::unknown, false}},

        // Left out.
        {"line power", with(device(upower_type::kLinePower), [](auto& p) { p.powerSupply = true; }), std::nullopt},
        {"display device",
         with(device(upower_type::kBattery), [](auto& p) { p.objectPath = std::string(kUPowerDisplayDevicePath); }),
         std::nullopt},
        {"not present", with(device(upower_type::kMouse), [](auto& p) { p.isPresent = false; }), std::nullopt},
        {"no percentage", with(device(upower_type::kMouse), [](auto& p) { p.percentage.reset(); }), std::nullopt},
        {"nan percentage", with(device(upower_type::kMouse), [&](auto& p) { p.percentage = nan; }), std::nullopt},
        {"no reading yet",
         with(device(upower_type::kMouse), [](auto& p) { p.percentage = 0.0; p.state = upower_state::kUnknown; }),
         std::nullopt},
        {"no reading yet, no state",
         with(device(upower_type::kMouse), [](auto& p) { p.percentage = 0.0; p.state.reset(); }), std::nullopt},
        {"no reading yet, battery level none",
         with(device(upower_type::kMouse),
              [](auto& p) { p.percentage = 0.0; p.state = upower_state::kUnknown; p.batteryLevel = upower_level::kNone; }),
         std::nullopt},
    };

    // Both outcomes are checked here: a row without an expected device must give none, and the
    // others must match in full.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto mapped = mapUPowerDevice(c.in).device;
        if (!c.out) {
            // The message is evaluated only when the expectation fails, which is when there is a
            // device to describe, so the dereference never meets an empty optional.
            EXPECT_FALSE(mapped) << describe(*mapped);
            continue;
        }
        // An assertion rather than an expectation, because the lines below dereference mapped. A
        // failure here ends the whole test, and the rows after it are not run.
        ASSERT_TRUE(mapped);
        ConcreteDevice expected(c.out->identifier, c.out->name, c.out->batteryLevel, c.out->isCharging, c.out->kind,
                                c.out->preferenceIdentifier, c.out->name);
        // The level kind and the charging knowledge are not among the constructor's arguments, so
        // they have to be set before the comparison.
        expected.setBatteryLevelKind(c.out->levelKind);
        expected.setChargingKnown(c.out->chargingKnown);
        EXPECT_EQ(*mapped, expected) << describe(*mapped) << " instead of " << describe(expected);
    }
}

// Names and identifiers come from devices and their drivers: the characters that corrupt or
// disguise the text around them become U+FFFD, once, here; clean text is kept as it is.
TEST(UPowerDeviceMapping, CleansNamesAndIdentifiers) {
    // U+FFFD in UTF-8, three bytes long. Replacing a one-byte control character thus makes the
    // text two bytes longer, which is why the bound on names has to be applied after cleaning.
    const std::string fffd = "\xEF\xBF\xBD";
    // Latin with diacritics, an emoji, Hebrew followed by a digit and a right-to-left mark.
    const std::string clean = "Glide \xC3\x9Cn\xC3\xAF \xF0\x9F\x98\x80 \xD7\x9E\xD7\xA7 2\xE2\x80\x8F";
    // RLO, PDF, LRI, PDI; LRE, RLE, LRO, RLI, FSI.
    const std::string bidi = "\xE2\x80\xAE" "esuoM\xE2\x80\xAC \xE2\x81\xA6x\xE2\x81\xA9 "
                             "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAD\xE2\x81\xA7\xE2\x81\xA8";
    // Literals in the rows are split after an escape where a hex digit follows, as in "a\x01" "b":
    // a hex escape takes in all the hex digits after it, so unsplit it would swallow the b.
    struct {
        const char* what;
        // Here nullopt means that the property was not sent and an empty string that it was sent
        // without text. Both lead to the same fallbacks: vendor for model, native path for serial.
        std::optional<std::string> model, vendor, serial, nativePath;
        // The expected identifier is put together from key and transport, with "@" between them.
        // Cleaning reaches the transport too when it comes from a native path with a control
        // character in it.
        std::string name, key, transport;
        // Keys under which settings may already be stored: the trimmed but uncleaned text, given
        // when cleaning changed the key. It is empty when the key came out as it went in, so that
        // no needless second key is looked up.
        std::vector<std::string> earlierKeys;
    } cases[] = {
        {"clean text is kept, right-to-left marks with it", clean, std::nullopt, "4A:3B\xC3\xA9",
         "hidpp_battery_1", clean, "4A:3B\xC3\xA9", "hidpp", {}},
        {"C0 controls", "a\x01" "b\x1B[31mc", std::nullopt, "S", std::nullopt, "a" + fffd + "b" + fffd + "[31mc",
         "S", "upower", {}},
        {"DEL and C1 controls", "a\x7F" "b\xC2\x85" "c\xC2\x9B", std::nullopt, "S", std::nullopt,
         "a" + fffd + "b" + fffd + "c" + fffd, "S", "upower", {}},
        {"bidi embedding, override and isolate controls", bidi, std::nullopt, "S", std::nullopt,
         fffd + "esuoM" + fffd + " " + fffd + "x" + fffd + " " + times(5, fffd), "S", "upower", {}},
        {"noncharacters", "a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c\xEF\xB7\x90\xF0\x9F\xBF\xBE", std::nullopt, "S",
         std::nullopt, "a" + fffd + "b" + fffd + "c" + fffd + fffd, "S", "upower", {}},
        {"a title is one line: tabs and line breaks inside a name become one space", " Acme\r\nMouse\tPro \n",
         std::nullopt, "S", std::nullopt, "Acme Mouse Pro", "S", "upower", {}},
        {"the vendor of a device without a model", "", "Ac\x01me", "S", std::nullopt, "Ac" + fffd + "me Mouse",
         "S", "upower", {}},
        {"a serial: the entry under the serial as it came stays the device's", "M", std::nullopt,
         " AB\x01" "C\xE2\x80\xAE" "D ", "hidpp_battery_1", "M", "AB" + fffd + "C" + fffd + "D", "hidpp",
         {"AB\x01" "C\xE2\x80\xAE" "D"}},
        {"a native path, as the key and the transport", "M", std::nullopt, "", "hid\x1B" "pp_battery_1", "M",
         "hid" + fffd + "pp_battery_1", "hid" + fffd + "pp", {"hid\x1B" "pp_battery_1"}},
        {"an identifier keeps tabs and line breaks inside it, as before", "M", std::nullopt, "A\tB\r\nC",
         std::nullopt, "M", "A\tB\r\nC", "upower", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets all four strings in every row, so a nullopt in the table really clears the field.
        // The type stays mouse, which is where "Mouse" in the vendor row's name comes from.
        auto p = with(device(upower_type::kMouse), [&](auto& p) {
            p.model = c.model;
            p.vendor = c.vendor;
            p.serial = c.serial;
            p.nativePath = c.nativePath;
        });
        // Each row is a present mouse at 50 percent, which the mapping keeps whatever its strings
        // are, so the optional is dereferenced without asking first.
        auto d = *mapUPowerDevice(p).device;
        EXPECT_EQ(d.name(), c.name);
        // The preference name must be the cleaned one as well, or the disguising characters would
        // come back wherever that name is shown.
        EXPECT_EQ(d.preferenceName(), c.name);
        EXPECT_EQ(d.preferenceIdentifier(), c.key);
        EXPECT_EQ(d.identifier(), c.key + "@" + c.transport);
        EXPECT_EQ(d.earlierPreferenceIdentifiers(), c.earlierKeys);
    }
}

// A name is at most kMaxDeviceNameBytes, cut between grapheme clusters.
TEST(UPowerDeviceMapping, BoundsNamesAtAClusterBoundary) {
    // One byte short of the bound of 128, so that whatever follows straddles it. With "e" and a
    // combining accent after it, a plain cut at 128 bytes would keep the e and lose its accent;
    // the whole cluster goes instead. With " tail" after it, the cut would end in a space, which
    // is trimmed.
    const std::string x127(127, 'x');
    struct {
        const char* what;
        // Worked out in bytes: "a" and 100 two-byte letters are 201, and the cut leaves 1 + 63 * 2
        // = 127, as the next letter would end at 129. The emoji sequence takes 18 bytes after 120,
        // so it is dropped whole although its first woman would fit. A single cluster of 201 bytes
        // would leave nothing by that rule, so it is cut between characters. Sixty control
        // characters become 180 bytes, of which 42 * 3 = 126 remain.
        std::string model, name;
    } cases[] = {
        {"a name of the bound is kept", std::string(128, 'x'), std::string(128, 'x')},
        {"a longer one is cut", std::string(300, 'x'), std::string(128, 'x')},
        {"not inside a character", "a" + times(100, "\xC3\xA9"), "a" + times(63, "\xC3\xA9")},
        {"not between a letter and its combining accent", x127 + "e\xCC\x81" + "z", x127},
        {"not inside an emoji sequence", // woman, ZWJ, woman, ZWJ, girl
         std::string(120, 'x') + "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
         std::string(120, 'x')},
        {"one cluster longer than the bound: between characters", "a" + times(100, "\xCC\x81"),
         "a" + times(63, "\xCC\x81")},
        {"no space left at the end of the cut", x127 + " tail", x127},
        {"cut after cleaning", std::string(60, '\x01'), times(42, "\xEF\xBF\xBD")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto mapping = mapUPowerDevice(with(device(upower_type::kMouse), [&](auto& p) { p.model = c.model; }));
        EXPECT_EQ(mapping.device->name(), c.name);
        // The rows spell the bound out as 128; this ties them to the constant, so that a change of
        // one without the other shows.
        EXPECT_LE(mapping.device->name().size(), kMaxDeviceNameBytes);
    }
}

// The order in a list is derived from the kind the mapping chose and not from UPower's type
// number, so a type without a kind of its own, like the generic Bluetooth one, is expected under
// other.
TEST(UPowerDeviceMapping, SortOrderFollowsTheKind) {
    struct {
        uint32_t type;
        DeviceSortOrder sortOrder;
    } cases[] = {{upower_type::kMouse, DeviceSortOrder::mouse},       {upower_type::kKeyboard, DeviceSortOrder::keyboard},
                 {upower_type::kHeadset, DeviceSortOrder::headset},   {upower_type::kGamingInput, DeviceSortOrder::gameController},
                 {upower_type::kTouchpad, DeviceSortOrder::touchpad}, {upower_type::kSpeakers, DeviceSortOrder::speaker},
                 {upower_type::kUPS, DeviceSortOrder::ups},           {upower_type::kBluetoothGeneric, DeviceSortOrder::other}};
    for (const auto& c : cases) EXPECT_EQ(mapUPowerDevice(device(c.type)).device->sortOrder(), c.sortOrder) << c.type;
    // Kept out of the table because the type alone does not decide it: a battery needs powerSupply
    // to be taken as the computer's.
    auto computer = with(device(upower_type::kBattery), [](auto& p) { p.powerSupply = true; });
    EXPECT_EQ(mapUPowerDevice(computer).device->sortOrder(), DeviceSortOrder::computer);
}

// Settings are stored per device, so its identity has to outlive whatever UPower or the kernel
// renumbers, and has to be the same over each link that leads to it.
TEST(UPowerDeviceMapping, IdentityAcrossTransportsAndReconnects) {
    auto overHidpp = with(device(upower_type::kMouse), [](auto& p) {
        p.nativePath = "hidpp_battery_3";
        p.serial = "4019-aa-bb";
    });
    // The kernel numbers the battery anew after a reconnect, under a new object path.
    auto reconnected = with(overHidpp, [](auto& p) {
        // Path and number both change while the serial stays. With the serial as key and "hidpp"
        // as transport, neither change shows in the identifier: it is "4019-aa-bb@hidpp" both
        // times.
        p.nativePath = "hidpp_battery_4";
        p.objectPath = "/org/freedesktop/UPower/devices/battery_hidpp_battery_4";
    });
    EXPECT_EQ(mapUPowerDevice(reconnected).device->identifier(), mapUPowerDevice(overHidpp).device->identifier());

    // A Bluetooth mouse through BlueZ (the address as serial) and through the kernel's HID
    // battery (the address in its name, no serial): one device, known by its address.
    auto overBluetooth = with(device(upower_type::kMouse), [](auto& p) {
        p.nativePath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
        p.serial = "AA:BB:CC:DD:EE:01";
    });
    // Comes as a plain battery without powerSupply, so the mouse kind is not known from this side.
    // When the two views are merged, the kind has to come from the BlueZ one.
    auto overHid = with(device(upower_type::kBattery), [](auto& p) {
        // The address is taken from between "hid-" and "-battery" and put in upper case. The
        // transport becomes "bluez" instead of the "hid" that the path's start would give;
        // otherwise the two identifiers would differ after the "@".
        p.nativePath = "hid-aa:bb:cc:dd:ee:01-battery";
        p.serial = "";
    });
    auto bt = *mapUPowerDevice(overBluetooth).device;
    auto hid = *mapUPowerDevice(overHid).device;
    // The identifier ends in "@bluez" for both views, so it cannot tell by which link a reading
    // came. This flag can, and the merge needs it to prefer the kernel's reading.
    EXPECT_TRUE(mapUPowerDevice(overBluetooth).throughBluez);
    EXPECT_FALSE(mapUPowerDevice(overHid).throughBluez);
    EXPECT_EQ(bt.identifier(), "AA:BB:CC:DD:EE:01@bluez");
    EXPECT_EQ(hid.identifier(), bt.identifier());
    EXPECT_EQ(hid.preferenceIdentifier(), "AA:BB:CC:DD:EE:01");
    // The serial is already the address in its final form, so there is no other key to look under.
    EXPECT_TRUE(bt.earlierPreferenceIdentifiers().empty());
    // Before, the HID battery's entry was kept under its native path.
    EXPECT_EQ(hid.earlierPreferenceIdentifiers(), std::vector<std::string>{"hid-aa:bb:cc:dd:ee:01-battery"});
    // The case of the letters must not split a device in two: a serial that is an address is put
    // in upper case before it becomes the key.
    auto lowerSerial = with(overBluetooth, [](auto& p) { p.serial = "aa:bb:cc:dd:ee:01"; });
    EXPECT_EQ(mapUPowerDevice(lowerSerial).device->identifier(), bt.identifier());

    // Not addresses: kept as they are.
    for (const char* s : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:0G", "AA-BB-CC-DD-EE-01", "AA:BB:CC:DD:EE:011"})
        EXPECT_EQ(bluetoothAddress(s), "") << s;
    // These have no address between the prefix and the suffix: the first has other numbers there,
    // the second nothing at all, and the third does not begin with "hid-". An empty answer leaves
    // the native path as it is for the key.
    for (const char* s : {"hid-0003:046D:C52B.0003-battery", "hid--battery", "hidpp_battery_1"})
        EXPECT_EQ(hidBatteryAddress(s), "") << s;
}

namespace {

// A view of the mouse AA through one UPower object.
UPowerView mouseView(const char* objectPath, bool throughBluez, uint64_t changeOrder, uint16_t level,
                     BatteryLevelKind levelKind, std::optional<bool> charging, DeviceKind kind = DeviceKind::mouse) {
    // The object path doubles as the name, so that a name in a merged row shows which view it came
    // from. Identifier and key are the same in all views made here, as for one device seen through
    // several objects.
    ConcreteDevice d("AA@bluez", objectPath, level, charging.value_or(false), kind, "AA", objectPath);
    d.setBatteryLevelKind(levelKind);
    // No value for charging means that the link does not tell; the flag given to the constructor
    // is then false, a mere placeholder.
    d.setChargingKnown(charging.has_value());
    return {d, throughBluez, changeOrder, objectPath};
}

// What a row shows of a device's reading.
std::tuple<uint16_t, BatteryLevelKind, bool, bool, DeviceKind> readingOf(const Device& d) {
    // Name and earlier keys are left out on purpose. The name follows the order of the arguments
    // in a merge, while the reading must not, so this is the part that can be compared with the
    // views swapped.
    return {d.batteryLevel(), d.batteryLevelKind(), d.isCharging(), d.isChargingKnown(), d.kind()};
}

} // namespace

// Two things are merged by different rules: identity and name follow the first argument, whereas
// level, charging and kind are chosen by what the views say, whichever comes first.
TEST(UPowerDeviceMapping, OneDeviceThroughTwoPathsIsOneRow) {
    // Differs from the BlueZ device below in name, level, charging and kind, so each field of the
    // merged row shows which side it was taken from.
    ConcreteDevice hid("AA@bluez", "HID Mouse", 30, false, DeviceKind::unknown, "AA", "HID Mouse");
    hid.setEarlierPreferenceIdentifiers({"hid-aa-battery"});
    ConcreteDevice bluez("AA@bluez", "BlueZ Mouse", 31, true, DeviceKind::mouse, "AA", "BlueZ Mouse");
    bluez.setChargingKnown(false);
    // The BlueZ view has the higher change order and still does not supply the level: the row is
    // expected to show the 30 of the kernel's view, not 31.
    const UPowerView hidView{hid, false, 1, "/hid"}, bluezView{bluez, true, 2, "/bluez"};
    // Identity and name from the first, the earlier keys of both, the kind that is known.
    auto row = mergedUPowerViews(hidView, bluezView).device;
    // Just the kind comes from the other side here, because the first view's is unknown.
    EXPECT_EQ(row, ConcreteDevice("AA@bluez", "HID Mouse", 30, false, DeviceKind::mouse, "AA", "HID Mouse"))
        << describe(row);
    // Checked apart, since the equality above is expected to hold against a device without any
    // earlier keys and so does not cover them.
    EXPECT_EQ(row.earlierPreferenceIdentifiers(), std::vector<std::string>{"hid-aa-battery"});
    // With the views swapped the name changes to the other one, but the earlier keys stay: they
    // are gathered from both sides, so stored settings are found in either order.
    EXPECT_EQ(mergedUPowerViews(bluezView, hidView).device.name(), "BlueZ Mouse");
    EXPECT_EQ(mergedUPowerViews(bluezView, hidView).device.earlierPreferenceIdentifiers(),
              std::vector<std::string>{"hid-aa-battery"});

    // Which reading the row shows, in either order.
    using K = BatteryLevelKind;
    // The rows fix the rank of the rules for picking a reading. What kind of level it is comes
    // first: a percentage, then a coarse level, then an unknown one. Among equals the kernel's
    // link goes before BlueZ, then the higher change order wins, and last the smaller object path,
    // so that a tie cannot depend on the order of the arguments.
    struct {
        const char* what;
        UPowerView a, b;
        // Level and level kind come from the chosen view. Charging does too if that view tells it,
        // and otherwise from the other one: 40 percent from BlueZ goes with "charging" from the
        // HID link. The kind is whichever is known.
        std::tuple<uint16_t, BatteryLevelKind, bool, bool, DeviceKind> row;
    } cases[] = {
        {"the kernel's over BlueZ's, though BlueZ's changed last",
         mouseView("/hid", false, 1, 10, K::percentage, false, DeviceKind::unknown),
         mouseView("/bluez", true, 2, 99, K::percentage, std::nullopt),
         {10, K::percentage, false, true, DeviceKind::mouse}},
        {"a percentage over a coarse level, charging from the link that tells it",
         mouseView("/hid", false, 2, 10, K::low, true), mouseView("/bluez", true, 1, 40, K::percentage, std::nullopt),
         {40, K::percentage, true, true, DeviceKind::mouse}},
        {"a coarse level over none", mouseView("/a", false, 1, 50, K::unknown, false),
         mouseView("/b", false, 1, 10, K::low, false), {10, K::low, false, true, DeviceKind::mouse}},
        {"else the one that changed last", mouseView("/a", false, 3, 20, K::percentage, false),
         mouseView("/b", false, 5, 25, K::percentage, false), {25, K::percentage, false, true, DeviceKind::mouse}},
        {"the same change: the object path decides", mouseView("/a", false, 5, 20, K::percentage, false),
         mouseView("/b", false, 5, 25, K::percentage, false), {20, K::percentage, false, true, DeviceKind::mouse}},
        {"a charging state the chosen link tells is not outvoted", mouseView("/hid", false, 1, 12, K::percentage, false),
         mouseView("/other", false, 0, 90, K::percentage, true), {12, K::percentage, false, true, DeviceKind::mouse}},
        {"neither tells charging", mouseView("/a", true, 1, 20, K::percentage, std::nullopt),
         mouseView("/b", true, 2, 25, K::percentage, std::nullopt),
         {25, K::percentage, false, false, DeviceKind::mouse}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readingOf(mergedUPowerViews(c.a, c.b).device), c.row);
        // The same row with the arguments swapped; the result must not hang on which UPower object
        // happened to be seen first.
        EXPECT_EQ(readingOf(mergedUPowerViews(c.b, c.a).device), c.row);
    }

    // Three views in any order make the same row.
    std::vector<UPowerView> views = {mouseView("/a", true, 4, 60, K::percentage, std::nullopt),
                                     mouseView("/b", false, 2, 10, K::low, true),
                                     mouseView("/c", false, 1, 30, K::percentage, false, DeviceKind::unknown)};
    // Has to start in ascending order: next_permutation steps upwards and returns false after the
    // last arrangement, so from here the loop goes through all six.
    std::vector<size_t> order = {0, 1, 2};
    do {
        // A merged view is fed into a second merge, so it must carry its chosen view's link and
        // change order. Merging /a with /b gives 60 percent, charging by /b; if the result did not
        // count as coming through BlueZ, its change order of 4 would beat /c's 1, and the row
        // would show 60 instead of 30.
        auto merged = mergedUPowerViews(mergedUPowerViews(views[order[0]], views[order[1]]), views[order[2]]);
        EXPECT_EQ(readingOf(merged.device), std::tuple(30, K::percentage, false, true, DeviceKind::mouse))
            << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));
}

// The transport is the start of the path's last component up to the first digit, dash or
// underscore: "axp20x-battery" gives "axp". BlueZ paths are the exception and give "bluez". When
// nothing comes before that point, as in "0001", "_x" or an empty path, it is "upower".
TEST(UPowerDeviceMapping, TransportOfNativePaths) {
    struct {
        const char* nativePath;
        const char* transport;
    } cases[] = {
        {"hidpp_battery_12", "hidpp"},
        {"BAT0", "BAT"},
        {"ps-controller-battery-aa:bb:cc:dd:ee:ff", "ps"},
        {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "bluez"},
        {"/sys/devices/LNXSYSTM:00/PNP0C0A:00/power_supply/BAT1", "BAT"},
        {"axp20x-battery", "axp"},
        {"0001", "upower"},
        {"_x", "upower"},
        {"", "upower"},
    };
    for (const auto& c : cases) EXPECT_EQ(upowerTransport(c.nativePath), c.transport) << c.nativePath;
}

// The level of a note matters as much as its text: a value that is missing or out of bounds is an
// error, while ordinary gaps such as a missing model, and line power, are for debugging.
TEST(UPowerDeviceMapping, NotesSayWhatWasAssumedOrLeftOut) {
    struct {
        UPowerDeviceProperties in;
        log::Level level;
        std::string message;
    } cases[] = {
        {with(device(upower_type::kMouse), [](auto& p) { p.percentage = 150.0; }), log::Level::error,
         std::string("upower device ") + kPath + " has percentage 150 outside 0 to 100, clamped to 100"},
        {with(device(upower_type::kMouse), [](auto& p) { p.percentage = std::nan(""); }), log::Level::error,
         std::string("upower device ") + kPath + " has percentage nan, left out"},
        {with(device(upower_type::kMouse), [](auto& p) { p.percentage.reset(); }), log::Level::error,
         std::string("upower device ") + kPath + " has no percentage, left out"},
        {with(device(0), [](auto& p) { p.type.reset(); }), log::Level::error,
         std::string("upower device ") + kPath + " has no type, taken as unknown"},
        // Missing because UPower sent the wrong type: that was the error line already.
        {with(device(upower_type::kMouse),
              [](auto& p) {
                  p.percentage.reset();
                  // Stands for what applyUPowerProperties leaves behind after refusing a value.
                  // With the property listed here, the missing percentage drops from error to
                  // debug, so that one cause does not make two error lines.
                  p.wrongTypes = {"Percentage"};
              }),
         log::Level::debug, std::string("upower device ") + kPath + " has no percentage, left out"},
        {with(device(0),
              [](auto& p) {
                  p.type.reset();
                  p.wrongTypes = {"Type"};
              }),
         log::Level::debug, std::string("upower device ") + kPath + " has no type, taken as unknown"},
        {with(device(upower_type::kMouse), [](auto& p) { p.vendor = "Acme"; }), log::Level::debug,
         std::string("upower device ") + kPath + " has no model name, named \"Acme Mouse\""},
        {device(upower_type::kLinePower), log::Level::debug,
         std::string("upower device ") + kPath + " is line power, left out"},
        {with(device(upower_type::kMouse), [](auto& p) { p.model = "a\x01\x02"; }), log::Level::error,
         std::string("upower device ") + kPath + " has 2 unsafe characters in its Model, replaced by U+FFFD"},
        {with(device(upower_type::kMouse), [](auto& p) { p.serial = "\xE2\x80\xAE" "S"; }), log::Level::error,
         std::string("upower device ") + kPath + " has 1 unsafe characters in its Serial, replaced by U+FFFD"},
        {with(device(upower_type::kMouse), [](auto& p) { p.model = std::string(200, 'x'); }), log::Level::error,
         std::string("upower device ") + kPath + " has a name of 200 bytes, cut to 128"},
        {with(device(upower_type::kMouse), [](auto& p) { p.batteryLevel = 42u; }), log::Level::error,
         std::string("upower device ") + kPath + " has battery level 42, which UPower does not define, taken as unknown"},
        {with(device(upower_type::kMouse), [](auto& p) { p.batteryLevel = upower_level::kAction; }), log::Level::debug,
         std::string("upower device ") + kPath + " has battery level 5, taken as critical"},
    };
    for (const auto& c : cases) {
        auto notes = mapUPowerDevice(c.in).notes;
        // Looks for the exact note among all of them, since a device may earn more than one; these
        // inputs mostly lack a model, for instance. The order of the notes is left open.
        EXPECT_NE(std::find(notes.begin(), notes.end(), UPowerMappingNote{c.level, c.message}), notes.end())
            << c.message;
    }
    // A complete, plausible device needs no note, with a percentage or a coarse level.
    auto complete = with(device(upower_type::kMouse), [](auto& p) {
        // Model and serial are filled in so that no fallback is needed for the name or the key;
        // the values from device() are plausible already.
        p.model = "Glide";
        p.serial = "S";
    });
    EXPECT_TRUE(mapUPowerDevice(complete).notes.empty());
    // Unknown and none are levels that UPower defines, so they pass without a note, unlike the
    // undefined 42 or the action level, which has to be taken as another one.
    for (uint32_t level : {upower_level::kUnknown, upower_level::kNone, upower_level::kLow, upower_level::kFull})
        EXPECT_TRUE(mapUPowerDevice(with(complete, [&](auto& p) { p.batteryLevel = level; })).notes.empty()) << level;
}

// Whatever UPower sends, the mapping stays within its promises.
TEST(UPowerDeviceMapping, ArbitraryInputKeepsTheInvariants) {
    // A fixed seed makes a failure repeatable. The draws below use the remainder and not the
    // standard distributions, whose results may differ between libraries, whereas this generator's
    // sequence is laid down by the standard.
    std::mt19937 random(20240601);
    // Mixes missing, empty and blank text with unsafe characters and line breaks. The last entry
    // is 70 * 3 = 210 bytes and grows to 350 once each DEL becomes U+FFFD, so cleaning and cutting
    // meet in the same name.
    const std::vector<std::optional<std::string>> strings = {
        std::nullopt, "", " ", "\t\n", "x", "hidpp_battery_1", "/org/bluez/hci0/dev_1", "-", "_9", "Ünïcode ",
        "\x01\xE2\x80\xAE" "a\r\nb\xC2\x9B", " \xEF\xBF\xBE\t", times(70, "\xC3\xA9\x7F"),
    };
    // Chosen around the edges: 0.49 and 0.5 on both sides of a rounding step, 99.5 and 100.5
    // around the top, and values far too large for a 16-bit integer, which must be clamped before
    // any conversion.
    const std::vector<std::optional<double>> percentages = {
        std::nullopt, 0.0, -0.0, 0.49, 0.5, 42.0, 99.5, 100.0, 100.5, -1e300, 1e300,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
    };
    // Returns a copy of a random element. The list must not be empty, as the remainder by its size
    // would divide by zero.
    auto pick = [&](const auto& values) { return values[random() % values.size()]; };
    // Gives no value about one time in four, to stand for a property that was not sent.
    auto maybe = [&](auto value) { return random() % 4 == 0 ? std::nullopt : std::optional(value); };

    for (int i = 0; i < 5000; ++i) {
        UPowerDeviceProperties p;
        p.objectPath = random() % 10 == 0 ? std::string(kUPowerDisplayDevicePath) : std::string(kPath);
        p.nativePath = pick(strings);
        p.vendor = pick(strings);
        p.model = pick(strings);
        p.serial = pick(strings);
        // The ranges here and below are wide enough to include numbers without a meaning, such as
        // state 7 and battery level 9, which the mapping has to take as unknown and not refuse.
        p.type = maybe(static_cast<uint32_t>(random() % 32));
        p.state = maybe(static_cast<uint32_t>(random() % 9));
        p.percentage = pick(percentages);
        p.batteryLevel = maybe(static_cast<uint32_t>(random() % 11));
        p.isPresent = maybe(random() % 5 != 0);
        p.powerSupply = maybe(random() % 2 == 0);

        auto mapping = mapUPowerDevice(p);
        for (const auto& note : mapping.notes) EXPECT_FALSE(note.message.empty());
        if (!mapping.device) {
            // Leaving a device out is allowed, but there must be a note that says so; otherwise a
            // missing device could not be explained from the log.
            EXPECT_FALSE(mapping.notes.empty()) << "a device left out without a word";
            continue;
        }
        const auto& d = *mapping.device;
        // The level is unsigned, so the upper bound is all there is to check.
        EXPECT_LE(d.batteryLevel(), 100);
        // Charging is never a guess, and a full peripheral is not charging.
        EXPECT_TRUE(d.isChargingKnown() || !d.isCharging());
        // An implication written as an "or": it has something to say only for the fully charged
        // state, where charging must be true for the computer's battery and false for anything
        // else. A missing state compares as unequal and passes.
        EXPECT_TRUE(p.state != upower_state::kFullyCharged || d.isCharging() == (d.kind() == DeviceKind::computer));
        EXPECT_FALSE(d.name().empty());
        EXPECT_LE(d.name().size(), kMaxDeviceNameBytes);
        // Asked of the name alone. An identifier keeps tabs and line breaks inside it, so the same
        // check would fail there for some of the strings.
        EXPECT_EQ(d.name().find_first_of("\t\n\r"), std::string::npos) << d.name();
        for (const auto& text : {d.name(), d.identifier()}) {
            size_t unsafe = 0;
            // Called for its count and not for the text it returns: unsafe is raised for each
            // character that would still have to be replaced, and must stay at the zero it was set
            // to.
            text::replacingCharacters(text, text::isUnsafeInText, unsafe);
            EXPECT_EQ(unsafe, 0u) << text;
        }
        EXPECT_EQ(d.name(), d.preferenceName());
        EXPECT_FALSE(d.preferenceIdentifier().empty());
        EXPECT_TRUE(d.identifier().starts_with(d.preferenceIdentifier() + "@")) << d.identifier();
        // A missing type compares as unequal to line power, so this forbids just the devices that
        // UPower calls line power. The presence check below works likewise: not sent is accepted,
        // an explicit false is not.
        EXPECT_NE(p.type, upower_type::kLinePower);
        EXPECT_NE(p.isPresent, false);
    }
}

TEST(UPowerDeviceProperties, ReadsTypedValuesAndRefusesWrongTypes) {
    // The same object takes all the updates below, as a device does that first gets its full set
    // of properties and then deltas.
    UPowerDeviceProperties p;
    p.objectPath = kPath;
    auto notes = applyUPowerProperties(p, {
                                 {"NativePath", sdbus::Variant(std::string("hidpp_battery_1"))},
                                 {"Vendor", sdbus::Variant(std::string("Acme"))},
                                 {"Model", sdbus::Variant(std::string("Glide"))},
                                 {"Serial", sdbus::Variant(std::string("S"))},
                                 {"Type", sdbus::Variant(uint32_t{5})},
                                 {"State", sdbus::Variant(uint32_t{1})},
                                 {"Percentage", sdbus::Variant(15.0)},
                                 {"BatteryLevel", sdbus::Variant(uint32_t{3})},
                                 {"IsPresent", sdbus::Variant(true)},
                                 {"PowerSupply", sdbus::Variant(false)},
                                 {"UpdateTime", sdbus::Variant(uint64_t{1000})},
                             });
    // Filled by position, with the empty list of wrong types last. UpdateTime has no field here
    // and is passed over without a note.
    UPowerDeviceProperties expected{kPath, "hidpp_battery_1", "Acme", "Glide", "S", 5u, 1u, 15.0, 3u, true, false, {}};
    EXPECT_EQ(p, expected);
    EXPECT_TRUE(notes.empty());

    // A delta with wrong types empties those fields (their old values are no longer true) and
    // leaves the others alone.
    notes = applyUPowerProperties(p, {
                                 {"Percentage", sdbus::Variant(std::string("15"))},
                                 {"Type", sdbus::Variant(int32_t{5})},
                                 {"State", sdbus::Variant(uint32_t{2})},
                                 {"BatteryLevel", sdbus::Variant(std::string("low"))},
                             });
    expected.percentage.reset();
    expected.type.reset();
    expected.batteryLevel.reset();
    // The one value of the right type in the delta; it is taken although its neighbours are
    // refused.
    expected.state = 2u;
    // In alphabetical order, not in that of the delta, which begins with Percentage. The notes are
    // expected in the same order.
    expected.wrongTypes = {"BatteryLevel", "Percentage", "Type"};
    EXPECT_EQ(p, expected);
    // The types are D-Bus signatures: s for a string, u for an unsigned and i for a signed 32-bit
    // integer, d for a double. A signed 5 is refused where an unsigned one is wanted, although the
    // number would fit.
    auto wrongType = [](const char* name, const char* sent, const char* wanted) {
        return UPowerMappingNote{log::Level::error, std::string("upower device ") + kPath + " property " + name +
                                                        " has type \"" + sent + "\" instead of \"" + wanted +
                                                        "\", ignored"};
    };
    EXPECT_EQ(notes, (std::vector<UPowerMappingNote>{wrongType("BatteryLevel", "s", "u"),
                                                     wrongType("Percentage", "s", "d"), wrongType("Type", "i", "u")}));

    // A value of the right type again: no longer a wrong type.
    applyUPowerProperties(p, {{"Percentage", sdbus::Variant(14.0)}});
    EXPECT_EQ(p.percentage, 14.0);
    // Percentage alone leaves the list. The others stay until a value of the right type comes for
    // them, since their fields are still empty for that reason.
    EXPECT_EQ(p.wrongTypes, (std::vector<std::string>{"BatteryLevel", "Type"}));
}
