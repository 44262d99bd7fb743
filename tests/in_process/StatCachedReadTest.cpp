// Reads of the suite's file that cost one stat while it is unchanged, and what stands in the
// file's place that is never read.

#include "adapters/suite/SuiteDefaults.h"
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/suite/StatCachedRead.h"
#include "core/preferences/DevicePreferenceEntries.h"
#include "tests/in_process/Fakes.h"
#include "tests/in_process/SuiteFiles.h"
#include "tests/TempDir.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ampora;
using preferences::PreferenceEntry;
using test::errorLines;
using test::kMainAppFile;
using test::report;
using test::Suite;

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
    suite::SuiteDefaults suite(file, counted.operations());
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
        suite::SuiteDefaults suite(file, files);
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
        suite::SuiteDefaults suite(file);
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
