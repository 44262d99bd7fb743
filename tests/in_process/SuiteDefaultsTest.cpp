#include "adapters/suite/SuiteDefaults.h"
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/plist/PropertyList.h"
#include "adapters/suite/StatCachedRead.h"
#include "base/log/Log.h"
#include "core/preferences/DevicePreferenceEntries.h"
#include "tests/in_process/Fakes.h"
#include "tests/TempDir.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ampora;
using preferences::PreferenceEntry;

namespace {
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

struct Suite {
    test::TempDir tmp;
    std::filesystem::path file = tmp / "cfg" / "suite" / "suite.plist";
    suite::SuiteDefaults defaults{"suite", file};
    suite::PreferencesCenter center{defaults};
};
} // namespace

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

// A write changes the dictionary it read in place only when nobody holds a snapshot of it.
TEST(SuiteDefaults, ASnapshotHeldAcrossAWriteStaysAsItWas) {
    Suite s;
    test::writeFile(s.file, kMainAppFile);
    s.center.setDevicePreferenceEntries({{"AA", "Mouse", false, 40, 1}});
    auto held = s.defaults.snapshot();
    ASSERT_TRUE(held);
    const std::string before = suite::xmlPropertyList(held->get());
    for (uint64_t level : {50, 60}) {
        s.center.setDevicePreferenceEntries({{"AA", "Mouse", false, level, 1}});
        EXPECT_EQ(s.center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, level);
    }
    EXPECT_EQ(suite::xmlPropertyList(held->get()), before);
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
    test::LogCapture capture;
    EXPECT_TRUE(s.center.devicePreferenceEntries().empty());
    EXPECT_TRUE(std::filesystem::exists(s.file)); // reading alone moves nothing

    s.center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    int asides = 0;
    for (auto& e : std::filesystem::directory_iterator(s.file.parent_path())) {
        if (e.path().filename().string().rfind("suite.plist.unreadable-", 0) == 0) {
            ++asides;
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
    std::string lock = s.defaults.lockPath().string();
    bool lockedDuringChange = false;
    s.defaults.update([&](suite::Plist&) {
        // Another process (the main application) cannot take the lock now.
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(lock.c_str(), O_RDWR);
            _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        lockedDuringChange = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return true;
    });
    EXPECT_TRUE(lockedDuringChange);
    // Released afterwards.
    int fd = open(lock.c_str(), O_RDWR);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

namespace {

// Waits until the file's change time lies in an earlier tick of the clock that file times come from.
void waitUntilSettled(const std::filesystem::path& file) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
            return;
        usleep(1000);
    }
}

// The suite's opens of its file and of its lock file.
struct CountedFiles {
    std::filesystem::path plist;
    int fileOpens = 0;
    int lockOpens = 0;
    suite::FileOperations operations() {
        auto files = suite::FileOperations::system();
        auto system = suite::FileOperations::system();
        files.open = [this, system](const char* path, int flags, mode_t mode) {
            if (path == plist.string()) ++fileOpens;
            if (std::string(path).ends_with(".lock")) ++lockOpens;
            return system.open(path, flags, mode);
        };
        return files;
    }
};

} // namespace

TEST(SuiteDefaults, AWriteOfTheMainApplicationBeforeOursIsNeverLost) {
    // Whether the entries we decided on came from a read just made or from one kept since.
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "a kept read" : "a fresh read");
        Suite s;
        test::writeFile(s.file, kMainAppFile);
        if (kept) {
            waitUntilSettled(s.file);
            s.center.devicePreferenceEntries();
        }
        std::vector<std::vector<PreferenceEntry>> seen;
        s.center.modifyDevicePreferenceEntries([&](const std::vector<PreferenceEntry>& stored) {
            seen.push_back(stored);
            if (seen.size() == 1) {
                // After we decided, before we write: the user turns the mouse's notifications on in
                // the main application, which replaces the file under the lock.
                std::string text = kMainAppFile;
                text.replace(text.find("<key>notificationsEnabled</key><false/>\n      <key>lastRecorded"),
                             std::string("<key>notificationsEnabled</key><false/>").size(),
                             "<key>notificationsEnabled</key><true/>");
                test::writeFile(s.file.string() + ".new", text);
                std::filesystem::rename(s.file.string() + ".new", s.file);
            }
            auto merged = stored;
            merged[0].lastRecordedBatteryPercentageLevel = 20;
            return std::optional(merged);
        });
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_FALSE(seen[0][0].notificationsEnabled);
        EXPECT_TRUE(seen[1][0].notificationsEnabled);
        EXPECT_EQ(s.center.devicePreferenceEntries(), (std::vector<PreferenceEntry>{{"AA", "Mouse", true, 20, 1}}));
    }
}


TEST(SuiteDefaults, AnUnchangedFileIsReadOnce) {
    test::TempDir tmp;
    auto file = tmp / "suite" / "suite.plist";
    CountedFiles counted{file};
    suite::SuiteDefaults suite("suite", file, counted.operations());
    suite::PreferencesCenter center(suite);
    test::writeFile(file, kMainAppFile);
    waitUntilSettled(file);

    EXPECT_EQ(center.devicePreferenceEntries().size(), 1u);
    EXPECT_EQ(counted.fileOpens, 1);
    // What a report does when nothing needs writing: no read, no lock.
    int locks = counted.lockOpens;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(center.notificationsEnabled());
        center.modifyDevicePreferenceEntries([](auto&) { return std::nullopt; });
        EXPECT_EQ(center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, 33u);
    }
    EXPECT_EQ(counted.fileOpens, 1);
    EXPECT_EQ(counted.lockOpens, locks);

    // Every way the file can change is seen: replaced by another writer, rewritten in place with
    // the same size, and our own write.
    struct Change {
        const char* how;
        std::function<void()> apply;
        uint64_t level;
    } changes[] = {
        {"replaced", [&] {
             std::string text = kMainAppFile;
             text.replace(text.find(">33<"), 4, ">44<");
             test::writeFile(file.string() + ".new", text);
             std::filesystem::rename(file.string() + ".new", file);
         }, 44},
        {"in place, same size", [&] {
             std::string text = test::readFile(file);
             text.replace(text.find(">44<"), 4, ">55<");
             int fd = open(file.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
             close(fd);
         }, 55},
        {"our write", [&] { center.setDevicePreferenceEntries({{"AA", "Mouse", false, 66, 1}}); }, 66},
    };
    for (auto& c : changes) {
        SCOPED_TRACE(c.how);
        waitUntilSettled(file);
        c.apply();
        EXPECT_EQ(center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, c.level);
        int opens = counted.fileOpens;
        waitUntilSettled(file);
        EXPECT_EQ(center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, c.level);
        EXPECT_LE(counted.fileOpens, opens + 1);
    }
}

TEST(SuiteDefaults, AFileChangedInTheTickOfOurReadIsReadAgain) {
    // A change within the same clock tick can leave size and times as they were: such a read is
    // never trusted to stand for the file.
    Suite s;
    test::writeFile(s.file, kMainAppFile);
    for (uint64_t level : {10, 20, 30, 40, 50}) {
        EXPECT_EQ(s.center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel,
                  level == 10 ? 33u : level - 10);
        std::string text = test::readFile(s.file);
        auto at = text.find("<key>lastRecordedBatteryPercentageLevel</key><integer>") +
                  std::string("<key>lastRecordedBatteryPercentageLevel</key><integer>").size();
        text.replace(at, 2, std::to_string(level));
        int fd = open(s.file.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        close(fd);
        EXPECT_EQ(s.center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, level);
    }
}

TEST(SuiteDefaults, AFileChangedInTheTickOfOurWriteIsSeen) {
    // What we wrote is kept as the file's until another writer changes it, even in place, with
    // the same size, within the tick of our write.
    Suite s;
    test::writeFile(s.file, kMainAppFile);
    for (uint64_t level : {10, 20, 30, 40, 50}) {
        s.center.setDevicePreferenceEntries({{"AA", "Mouse", false, level, 1}});
        EXPECT_EQ(s.center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, level);
        std::string text = test::readFile(s.file);
        auto at = text.find("<key>lastRecordedBatteryPercentageLevel</key>");
        ASSERT_NE(at, std::string::npos);
        at = text.find(std::to_string(level), at);
        text.replace(at, 2, std::to_string(level + 1));
        int fd = open(s.file.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        close(fd);
        EXPECT_EQ(s.center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, level + 1);
    }
}

TEST(SuiteDefaults, OurWriteIsKnownByItsTimesWhereTheFileSystemKeepsThem) {
    // A write of ours is not read back where the file's times tell it from any later change
    // (nanoseconds); where the file system keeps only whole seconds, it is, as before. Either
    // way, a same-size change in place within the tick of our write is seen.
    struct Row {
        const char* fileSystem;
        bool wholeSeconds;
        bool readBack;
    } rows[] = {{"times to the nanosecond", false, false}, {"times to the second", true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fileSystem);
        test::TempDir tmp;
        auto file = tmp / "suite" / "suite.plist";
        CountedFiles counted{file};
        auto files = counted.operations();
        if (row.wholeSeconds) {
            files.lstat = [system = files.lstat](const char* path, struct stat* st) {
                int result = system(path, st);
                st->st_mtim.tv_nsec = st->st_ctim.tv_nsec = st->st_atim.tv_nsec = 0;
                return result;
            };
        }
        suite::SuiteDefaults suite("suite", file, files);
        suite::PreferencesCenter center(suite);
        test::writeFile(file, kMainAppFile);
        for (uint64_t level : {10, 20, 30}) {
            center.setDevicePreferenceEntries({{"AA", "Mouse", false, level, 1}});
            const int opens = counted.fileOpens;
            EXPECT_EQ(center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, level);
            EXPECT_FALSE(center.notificationsEnabled());
            EXPECT_EQ(counted.fileOpens > opens, row.readBack);

            std::string text = test::readFile(file);
            auto at = text.find(std::to_string(level), text.find("<key>lastRecordedBatteryPercentageLevel</key>"));
            text.replace(at, 2, std::to_string(level + 1));
            int fd = open(file.c_str(), O_WRONLY);
            ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
            close(fd);
            EXPECT_EQ(center.devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, level + 1);
        }
    }
}

namespace {

// File operations of which one step fails while armed: the system's calls otherwise.
struct FaultyFiles {
    std::string step; // lock, flock, open, read, create, write, fsync, close, rename, link
    int error = 0;
    bool armed = true;
    std::filesystem::path plist;

    bool fails(const std::string& s) {
        if (!armed || s != step) return false;
        errno = error;
        return true;
    }

    suite::FileOperations operations() {
        auto files = suite::FileOperations::system();
        auto system = suite::FileOperations::system();
        files.open = [this, system](const char* path, int flags, mode_t mode) {
            bool lock = std::string(path).ends_with(".lock");
            if (fails(lock ? "lock" : (path == plist.string() ? "open" : ""))) return -1;
            return system.open(path, flags, mode);
        };
        files.flock = [this, system](int fd, int op) { return fails("flock") ? -1 : system.flock(fd, op); };
        files.read = [this, system](int fd, void* b, size_t n) -> ssize_t { return fails("read") ? -1 : system.read(fd, b, n); };
        files.makeTemporary = [this, system](char* t) { return fails("create") ? -1 : system.makeTemporary(t); };
        // A write that fails part way, as a full disk does: some bytes go out, then the error.
        files.write = [this, system](int fd, const void* b, size_t n) -> ssize_t {
            if (armed && step == "write" && n > 64) return system.write(fd, b, 64);
            return fails("write") ? -1 : system.write(fd, b, n);
        };
        files.fsync = [this, system](int fd) { return fails("fsync") ? -1 : system.fsync(fd); };
        files.close = [this, system](int fd) {
            int r = system.close(fd); // the descriptor is gone either way, as with close(2)
            return fails("close") ? -1 : r;
        };
        files.rename = [this, system](const char* a, const char* b) { return fails("rename") ? -1 : system.rename(a, b); };
        files.link = [this, system](const char* a, const char* b) { return fails("link") ? -1 : system.link(a, b); };
        return files;
    }
};

size_t errorLines(const test::LogCapture& capture) {
    size_t n = 0;
    for (auto& r : capture.records()) n += r.level == log::Level::error;
    return n;
}

} // namespace

TEST(SuiteDefaults, FailedStepLeavesTheFileAsItWasAndTheNextUpdateWrites) {
    struct Case {
        const char* step;
        int error;
    } cases[] = {
        {"write", ENOSPC}, {"write", EIO},   {"fsync", EIO},   {"close", EIO},  {"create", EACCES},
        {"create", ENOSPC}, {"rename", EACCES}, {"rename", EIO}, {"open", EACCES}, {"read", EIO},
        {"lock", EACCES},  {"flock", ENOLCK},
    };
    const std::vector<PreferenceEntry> wanted{{"AA", "Mouse", false, 30, 1}, {"BB", "Keys", true, 80, 2}};
    auto change = [&](const std::vector<PreferenceEntry>& stored) -> std::optional<std::vector<PreferenceEntry>> {
        if (stored == wanted) return std::nullopt;
        return wanted;
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + ": " + std::strerror(c.error));
        test::TempDir tmp;
        auto file = tmp / "suite" / "suite.plist";
        FaultyFiles faults{c.step, c.error, true, file};
        suite::SuiteDefaults suite("suite", file, faults.operations());
        suite::PreferencesCenter center(suite);
        test::writeFile(file, kMainAppFile);

        test::LogCapture capture;
        center.modifyDevicePreferenceEntries(change);
        EXPECT_EQ(test::readFile(file), kMainAppFile);
        EXPECT_EQ(errorLines(capture), 1u) << ::testing::PrintToString(capture.messages());
        for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
            EXPECT_TRUE(e.path() == file || e.path() == suite.lockPath()) << "left behind: " << e.path();

        faults.armed = false;
        capture.clear();
        center.modifyDevicePreferenceEntries(change);
        EXPECT_EQ(errorLines(capture), 0u) << ::testing::PrintToString(capture.messages());
        EXPECT_EQ(center.devicePreferenceEntries(), wanted);
        std::string text = test::readFile(file);
        for (const char* kept : {"mainAppWindowFrame", "mainAppColor", "not an entry"})
            EXPECT_NE(text.find(kept), std::string::npos) << kept;
    }
}

TEST(SuiteDefaults, LockFileWeMayNotWriteStillLocks) {
    test::TempDir tmp;
    auto file = tmp / "suite" / "suite.plist";
    auto files = suite::FileOperations::system();
    auto system = suite::FileOperations::system();
    int lockedFlags = -1;
    files.open = [&](const char* path, int flags, mode_t mode) {
        bool lock = std::string(path).ends_with(".lock");
        if (lock && (flags & O_ACCMODE) != O_RDONLY) {
            errno = EACCES; // as for a read-only lock file of another user's making
            return -1;
        }
        int fd = system.open(path, flags, mode);
        if (lock) lockedFlags = flags & O_ACCMODE;
        return fd;
    };
    suite::SuiteDefaults suite("suite", file, files);
    suite::PreferencesCenter center(suite);
    test::writeFile(suite.lockPath(), "");
    test::LogCapture capture;
    center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    EXPECT_EQ(errorLines(capture), 0u);
    EXPECT_EQ(lockedFlags, O_RDONLY);
    EXPECT_EQ(center.devicePreferenceEntries().size(), 1u);
}

TEST(SuiteDefaults, TemporaryFilesOfDeadWritersAreRemovedOnTheNextWrite) {
    Suite s;
    auto orphan = s.file.parent_path() / ".suite.plist.Ab12Cd";
    auto unrelated = s.file.parent_path() / ".suite.plist.keep-me";
    test::writeFile(orphan, "<plist><dict><key>half");
    test::writeFile(unrelated, "main app");
    s.center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    EXPECT_FALSE(std::filesystem::exists(orphan));
    EXPECT_TRUE(std::filesystem::exists(unrelated));
}

TEST(SuiteDefaults, UnparsableFileStaysWhereItWasWhenTheWriteFails) {
    test::TempDir tmp;
    auto file = tmp / "suite" / "suite.plist";
    FaultyFiles faults{"write", ENOSPC, true, file};
    suite::SuiteDefaults suite("suite", file, faults.operations());
    suite::PreferencesCenter center(suite);
    test::writeFile(file, "<plist><dict><key>broken");

    center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    EXPECT_EQ(test::readFile(file), "<plist><dict><key>broken");
    for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_TRUE(e.path() == file || e.path() == suite.lockPath()) << "left behind: " << e.path();

    faults.armed = false;
    center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    EXPECT_EQ(center.devicePreferenceEntries().size(), 1u);
    int asides = 0;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
        asides += e.path().filename().string().starts_with("suite.plist.unreadable-");
    EXPECT_EQ(asides, 1);
}

namespace {

// Waits up to five seconds for done().
bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); !done();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What a device report does to the entries.
void report(suite::PreferencesCenter& center, devices::DeviceList devices) {
    center.modifyDevicePreferenceEntries([devices](const std::vector<PreferenceEntry>& stored) {
        return preferences::mergedPreferenceEntries(devices, stored);
    });
}

std::string withMouseSwitchOn(std::string text) {
    const std::string off = "<key>notificationsEnabled</key><false/>\n      <key>lastRecorded";
    text.replace(text.find(off), std::string("<key>notificationsEnabled</key><false/>").size(),
                 "<key>notificationsEnabled</key><true/>");
    return text;
}

} // namespace

TEST(SuiteDefaults, AHeldLockHoldsBackNoReportAndTheWriteLandsOnceItIsFree) {
    using K = devices::DeviceKind;
    constexpr uint64_t kMouse = static_cast<uint64_t>(devices::DeviceSortOrder::mouse);
    constexpr uint64_t kKeyboard = static_cast<uint64_t>(devices::DeviceSortOrder::keyboard);
    Suite s;
    test::writeFile(s.file, kMainAppFile);
    // A hung main application: a descriptor of our own takes a lock of its own.
    int held = open(s.defaults.lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    auto timed = [&](devices::DeviceList devices) {
        auto began = std::chrono::steady_clock::now();
        report(s.center, std::move(devices));
        return std::chrono::steady_clock::now() - began;
    };
    // Far above the wait, far below "for ever" on a loaded machine.
    const auto bound = std::chrono::milliseconds(500);
    EXPECT_LT(timed(test::list({test::device("m", "Mouse", 20, false, K::mouse, "AA", "Mouse")})), bound);
    EXPECT_EQ(s.center.devicePreferenceEntries(), (std::vector<PreferenceEntry>{{"AA", "Mouse", false, 20, kMouse}}));
    EXPECT_EQ(test::readFile(s.file), kMainAppFile);

    // Still holding the lock, the main application turns the mouse's switch on and adds a key.
    std::string theirs = withMouseSwitchOn(kMainAppFile);
    theirs.replace(theirs.find("<key>mainAppWindowFrame"), 0, "<key>mainAppNew</key><string>new</string>");
    test::writeFile(s.file.string() + ".new", theirs);
    std::filesystem::rename(s.file.string() + ".new", s.file);

    // A keyboard comes and goes before the lock is freed; the mouse drains.
    EXPECT_LT(timed(test::list({test::device("m", "Mouse", 15, false, K::mouse, "AA", "Mouse"),
                                test::device("k", "Keys", 50, false, K::keyboard, "BB", "Keys")})),
              bound);
    EXPECT_LT(timed(test::list({test::device("m", "Mouse", 10, false, K::mouse, "AA", "Mouse")})), bound);
    const std::vector<PreferenceEntry> wanted{{"AA", "Mouse", true, 10, kMouse}, {"BB", "Keys", true, 50, kKeyboard}};
    EXPECT_EQ(s.center.devicePreferenceEntries(), wanted);
    EXPECT_EQ(test::readFile(s.file), theirs);

    close(held);
    ASSERT_TRUE(eventually([&] { return test::readFile(s.file) != theirs; }));
    std::string text = test::readFile(s.file);
    for (const char* kept : {"mainAppWindowFrame", "mainAppColor", "not an entry", "mainAppNew"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    EXPECT_FALSE(s.center.notificationsEnabled());
    EXPECT_EQ(s.center.devicePreferenceEntries(), wanted);

    report(s.center, test::list({test::device("m", "Mouse", 9, false, K::mouse, "AA", "Mouse")}));
    EXPECT_TRUE(eventually([&] { return test::readFile(s.file).find("<integer>9</integer>") != std::string::npos; }));
}

TEST(SuiteDefaults, UnparsableFilesAreAllKeptAndThePlistNeverGoesMissing) {
    // Without hard links (some file systems), the file is moved aside, still never over another.
    for (const char* linkStep : {"", "link"}) {
        SCOPED_TRACE(*linkStep ? "without hard links" : "with hard links");
        test::TempDir tmp;
        auto file = tmp / "suite" / "suite.plist";
        FaultyFiles faults{linkStep, EPERM, true, file};
        auto operations = faults.operations();
        bool presentAtReplace = true;
        auto rename = operations.rename;
        operations.rename = [&, rename](const char* from, const char* to) {
            if (to == file.string()) presentAtReplace &= std::filesystem::exists(file);
            return rename(from, to);
        };
        suite::SuiteDefaults suite("suite", file, operations);
        suite::PreferencesCenter center(suite);
        // Earlier files of this second and the next already hold the names a clock would give.
        std::vector<std::filesystem::path> earlier;
        for (std::time_t t = std::time(nullptr), end = t + 2; t < end; ++t) {
            struct tm tm {};
            localtime_r(&t, &tm);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
            earlier.push_back(file.string() + ".unreadable-" + stamp);
            test::writeFile(earlier.back(), "earlier");
        }
        for (const char* broken : {"<plist><dict><key>first", "<plist><dict><key>second"}) {
            test::writeFile(file, broken);
            center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
            EXPECT_EQ(center.devicePreferenceEntries().size(), 1u);
        }
        std::multiset<std::string> asides;
        for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with("suite.plist.unreadable-"))
                asides.insert(test::readFile(e.path()));
        EXPECT_EQ(asides, (std::multiset<std::string>{"earlier", "earlier", "<plist><dict><key>first",
                                                      "<plist><dict><key>second"}));
        if (!*linkStep) {
            EXPECT_TRUE(presentAtReplace);
        }
    }
}

namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

private:
    void set(const char* value) {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(SuiteDefaults, TheFileLivesInAFolderOfTheUsersOwnAndNeverBehindAPlantedLink) {
    {
        // Neither variable set: the home folder of the password database, not a shared folder.
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr), home("HOME", nullptr);
        passwd* me = getpwuid(geteuid());
        ASSERT_NE(me, nullptr);
        EXPECT_EQ(suite::SuiteDefaults::plistPathForSuite("suite"),
                  std::filesystem::path(me->pw_dir) / ".config" / "suite" / "suite.plist");
    }

    // The folders the suite makes are private.
    {
        test::TempDir tmp;
        auto file = tmp / "config" / "suite" / "suite.plist";
        suite::SuiteDefaults suite("suite", file);
        suite::PreferencesCenter center(suite);
        center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
        for (auto folder : {file.parent_path(), file.parent_path().parent_path()}) {
            struct stat st {};
            ASSERT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        }
    }

    // What another user can plant in a shared folder: the suite's folder as a link to a folder
    // of theirs with a file that turns everything off, the lock file as a link to a file of the
    // user's, or (seen only when the tests run as root) the folder itself.
    struct Plant {
        const char* what;
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)> make;
    };
    std::vector<Plant> plants = {
        {"the folder is a link",
          [](auto& folder, auto& elsewhere) {
             std::filesystem::create_directories(folder.parent_path());
             std::filesystem::create_directory_symlink(elsewhere, folder);
         }},
        {"the lock file is a link",
         [](auto& folder, auto& elsewhere) {
             std::filesystem::create_directories(folder);
             std::filesystem::create_symlink(elsewhere / "suite.plist", folder / "suite.plist.lock");
         }},
    };
    if (geteuid() == 0)
        plants.push_back({"the folder belongs to another user", [](auto& folder, auto&) {
                              std::filesystem::create_directories(folder);
                              ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
                              test::writeFile(folder / "suite.plist", kMainAppFile);
                          }});
    for (auto& plant : plants) {
        SCOPED_TRACE(plant.what);
        test::TempDir tmp;
        auto elsewhere = tmp / "theirs";
        test::writeFile(elsewhere / "suite.plist", kMainAppFile);
        auto file = tmp / "shared" / "suite" / "suite.plist";
        plant.make(file.parent_path(), elsewhere);
        suite::SuiteDefaults suite("suite", file);
        suite::PreferencesCenter center(suite);

        test::LogCapture capture;
        if (std::string(plant.what) != "the lock file is a link") {
            // Nothing is read from it: their switches do not count.
            EXPECT_TRUE(center.notificationsEnabled());
            EXPECT_TRUE(center.devicePreferenceEntries().empty());
        }
        center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
        EXPECT_EQ(test::readFile(elsewhere / "suite.plist"), kMainAppFile);
        EXPECT_GE(errorLines(capture), 1u);
        for (auto& e : std::filesystem::directory_iterator(elsewhere))
            EXPECT_EQ(e.path().filename(), "suite.plist") << "written through the link: " << e.path();
    }
}

// The new file's data reaches the disk before it is renamed into place; the folder's fsync, which
// only makes the rename durable, and the release of the replaced file (held open, so that the
// rename does not free it) wait for finishOwedWrite() when the write leaves them owed (until
// after the report's push).
TEST(SuiteDefaults, DataIsSyncedBeforeTheRenameAndTheFolderAfterWhatMayNotWait) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "folder sync after the push" : "folder sync at once");
        test::TempDir tmp;
        auto file = tmp / "suite" / "suite.plist";
        std::vector<std::string> calls;
        std::set<int> temporaries, folders, replaced;
        auto files = suite::FileOperations::system();
        auto system = suite::FileOperations::system();
        files.makeTemporary = [&](char* t) {
            int fd = system.makeTemporary(t);
            temporaries.insert(fd);
            return fd;
        };
        files.open = [&](const char* path, int flags, mode_t mode) {
            int fd = system.open(path, flags, mode);
            if (flags & O_DIRECTORY) folders.insert(fd);
            // The file about to be replaced is opened between the new file's fsync and its rename.
            if (path == file.string() && !calls.empty() && calls.back() == "fsync data") replaced.insert(fd);
            return fd;
        };
        files.fsync = [&](int fd) {
            calls.push_back(temporaries.count(fd) ? "fsync data" : folders.count(fd) ? "fsync folder" : "fsync ?");
            return system.fsync(fd);
        };
        files.close = [&](int fd) {
            if (replaced.erase(fd)) {
                // Still the file that was replaced: unlinked, not yet freed.
                struct stat st {};
                EXPECT_EQ(fstat(fd, &st), 0);
                EXPECT_EQ(st.st_nlink, 0u);
                calls.push_back("release replaced");
            }
            temporaries.erase(fd);
            folders.erase(fd);
            return system.close(fd);
        };
        files.rename = [&](const char* a, const char* b) {
            calls.push_back("rename");
            return system.rename(a, b);
        };
        suite::SuiteDefaults suite("suite", file, files);
        suite::PreferencesCenter center(suite);
        using FolderSync = suite::PreferencesCenter::FolderSync;
        center.setDevicePreferenceEntries({{"AA", "Mouse", true, 9, 1}}); // the file to replace
        calls.clear();
        center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}},
                                          deferred ? FolderSync::owed : FolderSync::atOnce);
        // What a reader finds now is the new file.
        EXPECT_EQ(center.devicePreferenceEntries().size(), 1u);
        calls.push_back("push");
        center.finishOwedWrite();
        center.finishOwedWrite(); // owed once, synced once
        auto expected = deferred ? std::vector<std::string>{"fsync data", "rename", "push", "fsync folder",
                                                            "release replaced"}
                                 : std::vector<std::string>{"fsync data", "rename", "fsync folder", "push"};
        EXPECT_EQ(calls, expected);
    }
}

namespace {

// The folder's entries other than the lock file (which the first update makes), each with its
// bytes when it is a regular file.
std::map<std::string, std::string> entriesOf(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::directory_iterator(folder)) {
        auto name = e.path().filename().string();
        if (name.ends_with(".lock")) continue;
        out[name] = e.is_regular_file() ? test::readFile(e.path()) : e.is_directory() ? "(folder)" : "(other)";
    }
    return out;
}

} // namespace

// What stands in the file's place, and a folder that others can write in, is neither read nor
// written, and never holds the caller up: a FIFO would hold a read for as long as nobody writes
// to it. One error line says why, however many reports come.
TEST(SuiteDefaults, WhatIsNotARegularFileOfTheUsersOwnIsRefusedAtOnceAndLeftAsItWas) {
    using K = devices::DeviceKind;
    std::string large = kMainAppFile;
    large.replace(large.find("<key>mainAppWindowFrame"), 0,
                  "<key>mainAppBlob</key><string>" + std::string(suite::StatCachedRead::kMaxFileSize, 'x') +
                      "</string>");
    struct Row {
        const char* what;
        std::function<void(const std::filesystem::path& file)> plant;
        const char* logged;
    } rows[] = {
        {"a FIFO",
         [](auto& file) {
             std::filesystem::create_directories(file.parent_path());
             ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
         },
         "it is not a regular file"},
        {"a folder", [](auto& file) { std::filesystem::create_directories(file); }, "it is not a regular file"},
        {"a file above the bound", [&](auto& file) { test::writeFile(file, large); }, "it is larger than 4 MiB"},
        {"a folder the group can write in",
         [](auto& file) {
             test::writeFile(file, kMainAppFile);
             ASSERT_EQ(chmod(file.parent_path().c_str(), 0770), 0);
         },
         "can be written by its group or by others"},
        {"a folder others can write in",
         [](auto& file) {
             test::writeFile(file, kMainAppFile);
             ASSERT_EQ(chmod(file.parent_path().c_str(), 0703), 0);
         },
         "can be written by its group or by others"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::TempDir tmp;
        auto file = tmp / "suite" / "suite.plist";
        row.plant(file);
        auto before = entriesOf(file.parent_path());
        suite::SuiteDefaults suite("suite", file);
        suite::PreferencesCenter center(suite);
        test::LogCapture capture;

        // Reports of the agent's, and the changes of ampora-ctl's.
        auto calls = std::async(std::launch::async, [&] {
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(center.devicePreferenceEntries().empty());
                EXPECT_TRUE(center.notificationsEnabled()); // the file's own switch is off
                report(center, test::list({test::device("m", "Mouse", 20, false, K::mouse, "AA", "Mouse")}));
                EXPECT_EQ(center.setNotificationsEnabledNow(true, std::chrono::milliseconds(100)),
                          suite::SuiteDefaults::UpdateResult::failed);
            }
        });
        bool inTime = calls.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        // A read that waits on the FIFO waits for a writer: be one, so that the test ends.
        while (calls.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
        EXPECT_TRUE(inTime);
        auto after = entriesOf(file.parent_path());
        EXPECT_TRUE(after == before) << "the folder's entries changed";
        EXPECT_EQ(errorLines(capture), 1u) << ::testing::PrintToString(capture.messages());
        auto messages = capture.messages();
        EXPECT_TRUE(!messages.empty() && messages[0].find(row.logged) != std::string::npos)
            << ::testing::PrintToString(messages);
    }
}

// A FIFO as the lock file, one we may write to and one we may only read: an open that waited for
// a writer would hold up ampora-ctl's change and the report's thread for ever. Neither waits,
// nothing is written, and the refusal is logged as the property list's own is.
TEST(SuiteDefaults, AFifoAsTheLockFileHoldsUpNobodyAndNothingIsWritten) {
    using K = devices::DeviceKind;
    for (mode_t mode : {mode_t{0600}, mode_t{0400}}) {
        SCOPED_TRACE(mode);
        test::TempDir tmp;
        auto file = tmp / "suite" / "suite.plist";
        test::writeFile(file, kMainAppFile);
        suite::SuiteDefaults suite("suite", file);
        suite::PreferencesCenter center(suite);
        ASSERT_EQ(mkfifo(suite.lockPath().c_str(), mode), 0);
        test::LogCapture capture;

        auto calls = std::async(std::launch::async, [&] {
            report(center, test::list({test::device("m", "Mouse", 20, false, K::mouse, "AA", "Mouse")}));
            EXPECT_EQ(center.setNotificationsEnabledNow(true, std::chrono::milliseconds(100)),
                      suite::SuiteDefaults::UpdateResult::failed);
        });
        bool inTime = calls.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        // An open that waits on the FIFO waits for a writer: be one, so that the test ends.
        while (calls.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            int fd = open(suite.lockPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
        EXPECT_TRUE(inTime);
        EXPECT_EQ(test::readFile(file), kMainAppFile);
        struct stat st {};
        EXPECT_TRUE(lstat(suite.lockPath().c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
        const std::string refused = "cannot update preferences file " + file.string() +
                                    ": cannot open preferences lock " + suite.lockPath().string() +
                                    ": it is not a regular file";
        EXPECT_GE(errorLines(capture), 1u);
        for (auto& r : capture.records()) {
            if (r.level == log::Level::error) {
                EXPECT_EQ(r.message, refused);
            }
        }
    }
}
