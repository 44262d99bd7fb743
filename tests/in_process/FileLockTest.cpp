// The lock every read-modify-write holds, shared with the main application: taken where we may
// only read it, waited for within a bound, and never on what is not a regular file.

#include "adapters/suite/SuiteDefaults.h"
#include "adapters/suite/PreferencesCenter.h"
#include "tests/in_process/Fakes.h"
#include "tests/in_process/SuiteFiles.h"
#include "tests/TempDir.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ampora;
using preferences::PreferenceEntry;
using test::errorLines;
using test::kMainAppFile;
using test::report;
using test::Suite;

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
    suite::SuiteDefaults suite(file, files);
    suite::PreferencesCenter center(suite);
    test::writeFile(suite.lockPath(), "");
    test::LogCapture capture;
    center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    EXPECT_EQ(errorLines(capture), 0u);
    EXPECT_EQ(lockedFlags, O_RDONLY);
    EXPECT_EQ(center.devicePreferenceEntries().size(), 1u);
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
        suite::SuiteDefaults suite(file);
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
