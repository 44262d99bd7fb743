/*
 * Tests the preferences file shared with the main application, through PreferencesCenter on top of
 * SuiteDefaults and on real files in a temporary folder. A change is a read, modify and write of
 * the whole file under a lock, and the result replaces the old file. The tests check what must
 * survive that: keys and array elements this code does not own, an unreadable file, and exclusion
 * of other processes while a change is under way.
 */
#include "platform/defaults/SuiteDefaults.h"
#include "platform/devicekit/PreferencesCenter.h"
#include "platform/log/Log.h"
#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ampora;
using devicekit::PreferenceEntry;

namespace {
// Mixes known keys with foreign ones at three levels: a top-level key, a key inside an entry, and
// an array element that is no entry at all.
const char* kMainAppFile = R"(<?xml version="1.0" encoding="UTF-8"?>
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

// Member order matters: file is built from tmp, defaults from file, and center from defaults.
// Destruction runs in reverse, so the folder goes last. Nothing here creates the file or its
// parent folders.
struct Suite {
    test::TempDir tmp;
    std::filesystem::path file = tmp / "cfg" / "suite" / "suite.plist";
    defaults::SuiteDefaults defaults{"suite", file};
    devicekit::PreferencesCenter center{defaults, file};
};
} // namespace

TEST(SuiteDefaults, KeepsKeysItDoesNotOwnAndReplacesAtomically) {
    Suite s;
    test::writeFile(s.file, kMainAppFile);
    struct stat before {};
    ASSERT_EQ(stat(s.file.c_str(), &before), 0);

    EXPECT_FALSE(s.center.notificationsEnabled());
    auto entries = s.center.devicePreferenceEntries();
    // The array has two elements; the plain string is passed over when reading, yet must still be
    // there after the write below.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (PreferenceEntry{"AA", "Mouse", false, 33, 1}));

    // Changes the level of AA from 33 to 30 and adds BB, so one entry is updated in place and one
    // is new.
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
    // The lock file may stay next to the suite; anything else would be a leftover of the write.
    for (auto& e : std::filesystem::directory_iterator(s.file.parent_path()))
        EXPECT_TRUE(e.path() == s.file || e.path() == s.defaults.lockURL()) << e.path();
}

TEST(SuiteDefaults, AbsentFileReadsAsDefaults) {
    Suite s;
    EXPECT_TRUE(s.center.notificationsEnabled());
    EXPECT_TRUE(s.center.devicePreferenceEntries().empty());
    // A change that writes nothing leaves no file.
    s.center.modifyDevicePreferenceEntries([](auto&) { return std::nullopt; });
    EXPECT_FALSE(std::filesystem::exists(s.file));
}

TEST(SuiteDefaults, UnparsableFileIsKeptAsideNotOverwritten) {
    Suite s;
    test::writeFile(s.file, "<plist><dict><key>broken");
    log::CaptureSink capture;
    EXPECT_TRUE(s.center.devicePreferenceEntries().empty());
    EXPECT_TRUE(std::filesystem::exists(s.file)); // reading alone moves nothing

    // The first write has to move the broken file away before it can store a readable one.
    s.center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    int asides = 0;
    for (auto& e : std::filesystem::directory_iterator(s.file.parent_path())) {
        if (e.path().filename().string().rfind("suite.plist.unreadable-", 0) == 0) {
            ++asides;
            // The content must be intact, so that nothing the user had is lost.
            EXPECT_EQ(test::readFile(e.path()), "<plist><dict><key>broken");
        }
    }
    EXPECT_EQ(asides, 1);
    EXPECT_EQ(s.center.devicePreferenceEntries().size(), 1u);
    bool logged = false;
    for (auto& r : capture.records())
        logged |= r.level == log::Level::error && r.message.find("kept aside") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(SuiteDefaults, HoldsTheLockDuringReadModifyWrite) {
    Suite s;
    std::string lock = s.defaults.lockURL().string();
    bool lockedDuringChange = false;
    s.center.modifyDevicePreferenceEntries([&](auto&) {
        // Another process (the main application) cannot take the lock now.
        pid_t pid = fork();
        if (pid == 0) {
            // Opens the lock file anew because flock belongs to the open file description: a
            // descriptor inherited through fork would share the parent's lock and not conflict
            // with it.
            int fd = open(lock.c_str(), O_RDWR);
            // Status 0 means the lock was refused because it is held; other outcomes give 1. _exit
            // keeps the child from running the parent's exit handlers or flushing its copied
            // buffers.
            _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
        }
        int status = 0;
        // Waiting inside the callback keeps the lock held for as long as the child tries it.
        waitpid(pid, &status, 0);
        lockedDuringChange = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return std::optional<std::vector<PreferenceEntry>>({{"AA", "Mouse", true, 10, 1}});
    });
    EXPECT_TRUE(lockedDuringChange);
    // Released afterwards.
    int fd = open(lock.c_str(), O_RDWR);
    // If the lock file could not be opened, fd is -1 and flock fails, so this check covers that
    // too.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}
