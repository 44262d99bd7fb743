#pragma once
// What the tests of the preferences suite's pieces share: a file as the main application leaves
// it, a suite on a file of a temporary folder, the error lines of a capture, and what a device
// report does to the entries.
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/suite/SuiteDefaults.h"
#include "base/log/Log.h"
#include "core/preferences/DevicePreferenceEntries.h"
#include "tests/LogCapture.h"
#include "tests/TempDir.h"

#include <filesystem>
#include <vector>

namespace ampora::test {

inline const char* const kMainAppFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>mainAppWindowFrame</key><string>{{0, 0}, {400, 300}}</string>
  <key>notificationsEnabled</key><false/>
  <key>devicePreferenceEntries</key>
  <array>
    <dict>
      <key>deviceIdentifier</key><string>AA</string>
      <key>deviceName</key><string>Mouse</string>
      <key>notificationsEnabled</key><false/>
      <key>lastRecordedBatteryPercentageLevel</key><integer>33</integer>
      <key>sortOrder</key><integer>1</integer>
      <key>mainAppColor</key><string>blue</string>
    </dict>
    <string>not an entry</string>
  </array>
</dict></plist>
)";

struct Suite {
    test::TempDir tmp;
    std::filesystem::path file = tmp / "cfg" / "suite" / "suite.plist";
    suite::SuiteDefaults defaults{file};
    suite::PreferencesCenter center{defaults};
};

inline size_t errorLines(const test::LogCapture& capture) {
    size_t n = 0;
    for (auto& r : capture.records()) n += r.level == log::Level::error;
    return n;
}

// What a device report does to the entries.
inline void report(suite::PreferencesCenter& center, devices::DeviceList devices) {
    center.modifyDevicePreferenceEntries([devices](const std::vector<preferences::PreferenceEntry>& stored) {
        return preferences::mergedPreferenceEntries(devices, stored);
    });
}

} // namespace ampora::test
