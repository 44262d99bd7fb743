// The suite's kept dictionary is handed to a read-modify-write and comes back: unchanged under
// its generation, or as what was written under a new one. Either way the next read costs no read
// of the file.
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/suite/SuiteDefaults.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ampora;

TEST(KeptDictionary, AWriteThatChangesNothingGivesItBackAndOneThatChangesKeepsWhatItWrote) {
    test::TempDir tmp;
    const auto file = tmp / "suite" / "suite.plist";
    int fileOpens = 0;
    auto files = suite::FileOperations::system();
    files.open = [&fileOpens, file, system = suite::FileOperations::system()](const char* path, int flags,
                                                                              mode_t mode) {
        if (path == file.string()) ++fileOpens;
        return system.open(path, flags, mode);
    };
    suite::SuiteDefaults defaults(file, files);
    suite::PreferencesCenter center(defaults);
    test::writeFile(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>notificationsEnabled</key><false/>
  <key>devicePreferenceEntries</key><array><dict><key>deviceIdentifier</key><string>AA</string></dict></array>
</dict></plist>
)");
    // Past the clock tick of the file's change: a read in that tick is not kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ASSERT_EQ(center.devicePreferenceEntries().size(), 1u);
    EXPECT_EQ(fileOpens, 1);
    // Under the lock, on the kept dictionary, changing nothing: no file read, before or after.
    EXPECT_EQ(center.setNotificationsEnabledNow(false, std::chrono::seconds(1)),
              suite::SuiteDefaults::UpdateResult::done);
    EXPECT_FALSE(center.notificationsEnabled());
    EXPECT_EQ(center.devicePreferenceEntries().size(), 1u);
    EXPECT_EQ(fileOpens, 1);

    // A change is written from the dictionary handed over; what the reader then finds is the
    // dictionary written, known by its new generation (its entries parsed from it afresh).
    center.setDevicePreferenceEntries({{"BB", "Keys", true, 70, 2}});
    const int afterWrite = fileOpens;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto entries = center.devicePreferenceEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].deviceIdentifier, "BB");
    EXPECT_FALSE(center.notificationsEnabled());
    // At most one read back of the bytes, where the file system's times cannot tell our write.
    EXPECT_LE(fileOpens, afterWrite + 1);
}
