// The suite as a whole: the keys of the main application kept across our writes, the entries
// merged over a stored list, and what an absent file reads as.

#include "adapters/suite/SuiteDefaults.h"
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/plist/PropertyList.h"
#include "core/preferences/DevicePreferenceEntries.h"
#include "tests/in_process/Fakes.h"
#include "tests/in_process/SuiteFiles.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <sys/stat.h>

using namespace ampora;
using preferences::PreferenceEntry;
using test::kMainAppFile;
using test::Suite;

// A device that moves to a new key (a mouse first stored under its HID battery's path, now
// under its address) takes its entry along with the keys the main application keeps in it.
TEST(SuiteDefaults, AnEntryThatMovesToANewKeyKeepsTheMainApplicationsKeys) {
    Suite s;
    test::writeFile(s.file, kMainAppFile);
    auto mouse = test::device("AA:01@bluez", "Mouse", 30, false, devices::DeviceKind::mouse, "AA:01");
    mouse.setEarlierPreferenceIdentifiers({"AA"});
    s.center.modifyDevicePreferenceEntries([&](const std::vector<PreferenceEntry>& stored) {
        return preferences::mergedPreferenceEntries(test::list({mouse}), stored);
    });
    EXPECT_EQ(s.center.devicePreferenceEntries(), (std::vector<PreferenceEntry>{{"AA:01", "Mouse", false, 30, 1}}));
    std::string text = test::readFile(s.file);
    EXPECT_NE(text.find("<string>AA:01</string>"), std::string::npos);
    EXPECT_EQ(text.find("<string>AA</string>"), std::string::npos) << "the entry under the earlier key is gone";
    for (const char* kept : {"mainAppWindowFrame", "mainAppColor", "not an entry"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
}

TEST(SuiteDefaults, KeepsKeysItDoesNotOwnAndReplacesAtomically) {
    Suite s;
    test::writeFile(s.file, kMainAppFile);
    struct stat before {};
    ASSERT_EQ(stat(s.file.c_str(), &before), 0);

    EXPECT_FALSE(s.center.notificationsEnabled());
    auto entries = s.center.devicePreferenceEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (PreferenceEntry{"AA", "Mouse", false, 33, 1}));

    s.center.setDevicePreferenceEntries({{"AA", "Mouse", false, 30, 1}, {"BB", "Keys", true, 80, 2}});
    std::string text = test::readFile(s.file);
    for (const char* kept : {"mainAppWindowFrame", "mainAppColor", "not an entry"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    EXPECT_FALSE(s.center.notificationsEnabled());
    EXPECT_EQ(s.center.devicePreferenceEntries(),
              (std::vector<PreferenceEntry>{{"AA", "Mouse", false, 30, 1}, {"BB", "Keys", true, 80, 2}}));

    // Replaced by rename (a new inode), with no temporary file left behind.
    struct stat after {};
    ASSERT_EQ(stat(s.file.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    for (auto& e : std::filesystem::directory_iterator(s.file.parent_path()))
        EXPECT_TRUE(e.path() == s.file || e.path() == s.defaults.lockPath()) << e.path();
}

// Writing entries over a stored list: the items of the main application's keys stay in place
// with their values changed where the list already holds the entries in order, and the list is
// made anew otherwise; either way the file holds the same as a list made anew would.
TEST(SuiteDefaults, EntriesWrittenOverAStoredListKeepWhatTheyMust) {
    auto item = [](const std::string& id, const std::string& level, const std::string& more = "") {
        return "<dict><key>deviceIdentifier</key><string>" + id + "</string><key>deviceName</key><string>M</string>"
               "<key>notificationsEnabled</key><true/><key>lastRecordedBatteryPercentageLevel</key>" + level +
               "<key>sortOrder</key><integer>1</integer>" + more + "</dict>";
    };
    auto file = [](const std::string& items) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
               "<key>devicePreferenceEntries</key><array>" + items + "</array></dict></plist>";
    };
    const std::string n10 = "<integer>10</integer>", n20 = "<integer>20</integer>", n30 = "<integer>30</integer>";
    const std::string color = "<key>mainAppColor</key><string>blue</string>";
    const std::string foreign = "<string>not an entry</string>";
    const std::vector<PreferenceEntry> written{{"AA", "M", true, 20, 1}, {"BB", "M", true, 30, 1}};
    struct Case {
        const char* what;
        std::string stored, expected;
    } cases[] = {
        {"in order, values changed, foreign item last", item("AA", n10, color) + item("BB", n10) + foreign,
         item("AA", n20, color) + item("BB", n30) + foreign},
        {"nothing changed", item("AA", n20, color) + item("BB", n30), item("AA", n20, color) + item("BB", n30)},
        {"a value of another type", item("AA", "<string>10</string>") + item("BB", n30),
         item("AA", n20) + item("BB", n30)},
        {"a foreign item between", item("AA", n10) + foreign + item("BB", n10), item("AA", n20) + item("BB", n30) + foreign},
        {"the other order", item("BB", n10) + item("AA", n10, color), item("AA", n20, color) + item("BB", n30)},
        {"an entry dropped", item("AA", n10) + item("BB", n10) + item("CC", n10), item("AA", n20) + item("BB", n30)},
        {"an identifier twice", item("AA", n10, color) + item("AA", n10) + item("BB", n10),
         item("AA", n20, color) + item("BB", n30)},
        {"an entry new", item("AA", n10), item("AA", n20) + item("BB", n30)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Suite s;
        test::writeFile(s.file, file(c.stored));
        s.center.setDevicePreferenceEntries(written);
        auto expected = suite::parsePropertyList(file(c.expected));
        ASSERT_TRUE(expected);
        EXPECT_EQ(test::readFile(s.file), suite::xmlPropertyList(expected.get()));
        EXPECT_EQ(s.center.devicePreferenceEntries(), written);
    }
}

// A write takes the kept dictionary over and changes it in place: a reader on another thread
// meanwhile finds the file as it was or as written, never the dictionary half changed (TSan
// builds see any touch of it outside the hand-over).
TEST(SuiteDefaults, AReadDuringAWriteSeesTheFileAsItWasOrAsWritten) {
    Suite s;
    test::writeFile(s.file, kMainAppFile);
    s.center.setDevicePreferenceEntries({{"AA", "Mouse", false, 100, 1}});
    std::atomic<bool> done{false};
    std::set<uint64_t> seen;
    std::thread reader([&] {
        while (!done) {
            auto entries = s.center.devicePreferenceEntries();
            if (entries.size() == 1 && entries[0].deviceName == "Mouse")
                seen.insert(entries[0].lastRecordedBatteryPercentageLevel);
            else
                seen.insert(0);
        }
    });
    for (uint64_t level = 101; level <= 140; ++level)
        s.center.setDevicePreferenceEntries({{"AA", "Mouse", false, level, 1}});
    done = true;
    reader.join();
    EXPECT_EQ(seen.count(0), 0u);
    for (auto level : seen) EXPECT_TRUE(level >= 100 && level <= 140) << level;
    EXPECT_EQ(s.center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, 140u);
}

TEST(SuiteDefaults, AbsentFileReadsAsDefaults) {
    Suite s;
    EXPECT_TRUE(s.center.notificationsEnabled());
    EXPECT_TRUE(s.center.devicePreferenceEntries().empty());
    // A change that writes nothing leaves no file.
    s.center.modifyDevicePreferenceEntries([](auto&) { return std::nullopt; });
    EXPECT_FALSE(std::filesystem::exists(s.file));
}
