/*
 * Checks how connected devices and stored preference entries are joined into the list to be
 * written, and how the entry of a single device is made. Tables of cases feed
 * mergedPreferenceEntries a device list and a stored list, compare the result, then merge that
 * result again to see that it settles. The second table also runs makePreferenceEntry on the same
 * input, so the two functions must agree on switch, level, sort value and key.
 */
#include "core/preferences/DevicePreferenceEntries.h"
#include "tests/in_process/Fakes.h"

#include <gtest/gtest.h>

using namespace ampora;
using preferences::PreferenceEntry;
using test::device;
using K = devices::DeviceKind;

namespace {
// sortOrder values of the kinds used here.
constexpr uint64_t kMouse = static_cast<uint64_t>(devices::DeviceSortOrder::mouse);
constexpr uint64_t kKeyboard = static_cast<uint64_t>(devices::DeviceSortOrder::keyboard);
constexpr uint64_t kComputer = static_cast<uint64_t>(devices::DeviceSortOrder::computer);
// Devices of kind unknown are recorded with this value, so a stored kOther tells that the entry
// was made before the kind was known.
constexpr uint64_t kOther = static_cast<uint64_t>(devices::DeviceSortOrder::other);

// Level comes before sort and both are uint64_t, so swapped arguments still compile and give a
// wrong entry.
PreferenceEntry entry(std::string id, std::string name, bool on, uint64_t level, uint64_t sort) {
    return {std::move(id), std::move(name), on, level, sort};
}

struct MergeCase {
    const char* what;
    // The order counts: it decides which of two devices sharing an identifier wins, and the order
    // of entries with equal names.
    devices::DeviceList devices;
    std::vector<PreferenceEntry> stored;
    // No value means the stored list is already right. An empty vector would be something else: a
    // write that leaves no entries.
    std::optional<std::vector<PreferenceEntry>> written; // none: no write
};
} // namespace

TEST(DevicePreferenceEntries, MergeTable) {
    // Both strings show the same letter but differ in bytes, C3 A9 against 65 CC 81. The merge
    // must match them as one identifier, and the entry it writes has the device's spelling.
    const std::string eAcute = "\xC3\xA9";         // é precomposed
    const std::string eCombining = "e\xCC\x81";     // e + combining acute
    // A stored switch outlives changes of level, name and kind; only a device without an entry
    // gets its kind's default. Any difference from the stored list causes a write: level 41 stored
    // and 40 reported gives a new list, while an unknown level leaves the stored 35 and writes
    // nothing. The expected lists run by name, with case counting: Z (0x5A) comes before a (0x61).
    // Where names are equal, connected devices 2 and 1 keep their order and the disconnected 0
    // follows.
    std::vector<MergeCase> cases = {
        {"no devices and no entries", {}, {}, std::nullopt},
        {"first sight by kind: keyboard on, computer and unknown off",
         test::list({device("k", "Keys", 50, false, K::keyboard), device("c", "Cell", 60, false, K::computer),
                     device("u", "Thing", 70, false, K::unknown)}),
         {},
         std::vector{entry("c", "Cell", false, 60, kComputer), entry("k", "Keys", true, 50, kKeyboard),
                     entry("u", "Thing", false, 70, kOther)}},
        {"stored switch kept both ways",
         test::list({device("m", "Mouse", 40, false, K::mouse), device("c", "Cell", 30, false, K::computer)}),
         {entry("m", "Mouse", false, 41, kMouse), entry("c", "Cell", true, 30, kComputer)},
         std::vector{entry("c", "Cell", true, 30, kComputer), entry("m", "Mouse", false, 40, kMouse)}},
        {"unchanged set: no write",
         test::list({device("m", "Mouse", 40, false, K::mouse)}),
         {entry("m", "Mouse", true, 40, kMouse)},
         std::nullopt},
        {"renamed device re-sorted",
         test::list({device("a", "Zed", 40, false, K::mouse)}),
         {entry("a", "Alpha", true, 40, kMouse), entry("b", "Beta", true, 90, kMouse)},
         std::vector{entry("b", "Beta", true, 90, kMouse), entry("a", "Zed", true, 40, kMouse)}},
        {"disconnected device kept with its last level",
         test::list({device("m", "Mouse", 40, false, K::mouse)}),
         {entry("gone", "Old Mouse", false, 12, kMouse), entry("m", "Mouse", true, 41, kMouse)},
         std::vector{entry("m", "Mouse", true, 40, kMouse), entry("gone", "Old Mouse", false, 12, kMouse)}},
        {"an unknown level keeps the last level recorded",
         test::list({test::coarseDevice("t", 50, devices::BatteryLevelKind::unknown)}),
         {entry("t", "Touchpad", true, 35, kMouse)},
         std::nullopt},
        {"two devices sharing a preference identifier: first in device order",
         test::list({device("hid", "Mouse HID", 30, false, K::mouse, "AA", "Mouse A"),
                     device("bt", "Mouse BT", 31, false, K::mouse, "AA", "Mouse B")}),
         {entry("AA", "Mouse", false, 50, kMouse)},
         std::vector{entry("AA", "Mouse A", false, 30, kMouse)}},
        {"stored duplicate of a disconnected device: first survives",
         {},
         {entry("x", "X", true, 10, kMouse), entry("x", "X again", false, 20, kMouse)},
         std::vector{entry("x", "X", true, 10, kMouse)}},
        {"Zebra before apple",
         test::list({device("1", "apple", 10, false, K::mouse), device("2", "Zebra", 10, false, K::mouse)}),
         {},
         std::vector{entry("2", "Zebra", true, 10, kMouse), entry("1", "apple", true, 10, kMouse)}},
        {"equal keys keep joined order: connected first, in device order",
         test::list({device("2", "Same", 10, false, K::mouse), device("1", "Same", 20, false, K::mouse)}),
         {entry("0", "Same", true, 5, kMouse)},
         std::vector{entry("2", "Same", true, 10, kMouse), entry("1", "Same", true, 20, kMouse),
                     entry("0", "Same", true, 5, kMouse)}},
        {"NFC-equal identifiers are one entry; the switch carries over",
         test::list({device("d", "Mouse", 10, false, K::mouse, "caf" + eAcute)}),
         {entry("caf" + eCombining, "Mouse", false, 10, kMouse)},
         std::vector{entry("caf" + eAcute, "Mouse", false, 10, kMouse)}},
        {"names ordered by composed form",
         test::list({device("1", "e" + std::string("z"), 1, false, K::mouse),
                     device("2", eCombining, 1, false, K::mouse)}),
         {},
         // "é" (U+00E9) sorts after "ez" whichever form it came in.
         std::vector{entry("1", "ez", true, 1, kMouse), entry("2", eCombining, true, 1, kMouse)}},
    };
    for (auto& c : cases) {
        auto written = preferences::mergedPreferenceEntries(c.devices, c.stored);
        // EXPECT lets the loop go on after a failure, and c.what names the case that failed.
        EXPECT_EQ(written, c.written) << c.what;
        // What is written is stable: merging again changes nothing.
        if (written) {
            EXPECT_EQ(preferences::mergedPreferenceEntries(c.devices, *written), std::nullopt) << c.what;
        }
    }
}

TEST(DevicePreferenceEntries, MakePreferenceEntry) {
    // Identifier and name differ from their preference counterparts here, so the checks show that
    // the entry takes "pref" and "Pref Name", not "id" and "Name".
    auto d = device("id", "Name", 15, false, K::headset, "pref", "Pref Name");
    EXPECT_EQ(preferences::makePreferenceEntry(d, {}),
              entry("pref", "Pref Name", true, 15, static_cast<uint64_t>(devices::DeviceSortOrder::headset)));
    // First stored entry of the identifier decides the switch; nothing else is carried over.
    std::vector<PreferenceEntry> stored{entry("other", "O", true, 1, 1), entry("pref", "Old", false, 99, 7),
                                        entry("pref", "Older", true, 98, 7)};
    // Level 99 and the name "Old" in the matching entry must give way to the device's 15 and "Pref
    // Name"; its switch, off, stays.
    auto made = preferences::makePreferenceEntry(d, stored);
    EXPECT_FALSE(made.notificationsEnabled);
    EXPECT_EQ(made.deviceName, "Pref Name");
    EXPECT_EQ(made.lastRecordedBatteryPercentageLevel, 15u);
}

// A kind that UPower learns after it listed the device, and keys that changed: the user's switch
// stays, what only the kind decided follows the kind.
TEST(DevicePreferenceEntries, LateKindsAndEarlierKeys) {
    auto withEarlier = [](devices::ConcreteDevice d, std::vector<std::string> keys) {
        d.setEarlierPreferenceIdentifiers(std::move(keys));
        return d;
    };
    // The stored sort value tells a default from a choice. Off with kOther is what an unknown
    // device gets by itself, so once the device turns out to be a mouse the entry goes on. On with
    // kOther, or off with kMouse, can't be such a default and is kept. An unknown kind doesn't
    // replace a known one either: kMouse stays. In the last case the present key AA wins with its
    // on, the level goes from 39 to 40, and the entry under the earlier key is dropped.
    std::vector<MergeCase> cases = {
        {"made while unknown, still at that default: follows the kind learned",
         test::list({device("m", "Mouse", 40, false, K::mouse)}),
         {entry("m", "Mouse", false, 40, kOther)},
         std::vector{entry("m", "Mouse", true, 40, kMouse)}},
        {"made while unknown, switched on by the user: stays on",
         test::list({device("m", "Keys", 40, false, K::keyboard)}),
         {entry("m", "Keys", true, 40, kOther)},
         std::vector{entry("m", "Keys", true, 40, kKeyboard)}},
        {"a mouse switched off by the user, seen with an unknown kind again: off, still a mouse",
         test::list({device("m", "Mouse", 40, false, K::unknown)}),
         {entry("m", "Mouse", false, 40, kMouse)},
         std::nullopt},
        {"entry under an earlier key: its switch, under the present key, in its place",
         test::list({withEarlier(device("AA@bluez", "Mouse", 40, false, K::mouse, "AA"), {"hid-aa-battery"})}),
         {entry("hid-aa-battery", "Mouse", false, 41, kMouse), entry("x", "X", true, 1, kKeyboard)},
         std::vector{entry("AA", "Mouse", false, 40, kMouse), entry("x", "X", true, 1, kKeyboard)}},
        {"entries under both keys: the present key's switch, one entry",
         test::list({withEarlier(device("AA@bluez", "Mouse", 40, false, K::mouse, "AA"), {"hid-aa-battery"})}),
         {entry("hid-aa-battery", "Mouse", false, 41, kMouse), entry("AA", "Mouse", true, 39, kMouse)},
         std::vector{entry("AA", "Mouse", true, 40, kMouse)}},
    };
    for (auto& c : cases) {
        auto written = preferences::mergedPreferenceEntries(c.devices, c.stored);
        EXPECT_EQ(written, c.written) << c.what;
        if (written) {
            EXPECT_EQ(preferences::mergedPreferenceEntries(c.devices, *written), std::nullopt) << c.what;
        }
        // Each case here has one device, and its entry must come first in both the stored and the
        // written list, because index 0 is compared. With "Mouse" and "X" that holds, as M sorts
        // before X. Without a write, the single entry must equal the stored one.
        EXPECT_EQ(preferences::makePreferenceEntry(*c.devices[0], c.stored),
                  written ? (*written)[0] : c.stored[0]) << c.what;
    }
}
