// Each write replaces the suite's file atomically and durably: a step that fails leaves the
// file as it was, and a file that does not parse is kept aside, never lost.

#include "adapters/suite/SuiteDefaults.h"
#include "adapters/suite/PreferencesCenter.h"
#include "tests/in_process/SuiteFiles.h"
#include "tests/TempDir.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

using namespace ampora;
using preferences::PreferenceEntry;
using test::errorLines;
using test::kMainAppFile;
using test::Suite;

// A broken plist must come through the first write under a new name beside the old one, while the
// plist itself becomes a readable file with the one new entry. The read before it gives an empty
// list for the broken text, so the write that follows starts from no stored entries.
TEST(SuiteDefaults, UnparsableFileIsKeptAsideNotOverwritten) {
    Suite s;
    test::writeFile(s.file, "<plist><dict><key>broken");
    test::LogCapture capture;
    EXPECT_TRUE(s.center.devicePreferenceEntries().empty());
    EXPECT_TRUE(std::filesystem::exists(s.file)); // reading alone moves nothing

    s.center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    // What follows "unreadable-" in the name can't be foreseen, so the file is found by its
    // prefix; rfind with position 0 matches at the start of the name only. The exact count catches
    // both a lost file and a second copy.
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

namespace {

// File operations of which one step fails while armed: the system's calls otherwise.
struct FaultyFiles {
    std::string step; // lock, flock, open, read, create, write, fsync, close, rename, link
    int error = 0;
    bool armed = true;
    std::filesystem::path plist;

    // Sets errno before it reports a failure, because the caller of a system call looks there for
    // the reason. When it returns false errno is left alone, so the real call's own error stands.
    bool fails(const std::string& s) {
        if (!armed || s != step) return false;
        errno = error;
        return true;
    }

    // The functions hold a pointer to this object, so it must outlive the SuiteDefaults they are
    // given to; the tests declare it first for that reason. It also means that a change of armed
    // takes effect in functions handed over earlier. The untouched set is copied into each
    // function, so that replacing a member of files can't make it call itself.
    suite::FileOperations operations() {
        auto files = suite::FileOperations::system();
        auto system = suite::FileOperations::system();
        files.open = [this, system](const char* path, int flags, mode_t mode) {
            // With "lock" as the step only a path ending in .lock fails, and with "open" only the
            // plist itself. In those cases the other opens, such as that of the folder, go to the
            // system.
            bool lock = std::string(path).ends_with(".lock");
            if (fails(lock ? "lock" : (path == plist.string() ? "open" : ""))) return -1;
            return system.open(path, flags, mode);
        };
        files.flock = [this, system](int fd, int op) { return fails("flock") ? -1 : system.flock(fd, op); };
        files.read = [this, system](int fd, void* b, size_t n) -> ssize_t { return fails("read") ? -1 : system.read(fd, b, n); };
        files.makeTemporary = [this, system](char* t) { return fails("create") ? -1 : system.makeTemporary(t); };
        // A write that fails part way, as a full disk does: some bytes go out, then the error.
        files.write = [this, system](int fd, const void* b, size_t n) -> ssize_t {
            // A caller that goes on after a short write gets 64 bytes out at a time until no more
            // than 64 are left, and only then the error: 200 bytes go out as 64, 64 and 64, and
            // the write of the last 8 fails.
            if (armed && step == "write" && n > 64) return system.write(fd, b, 64);
            return fails("write") ? -1 : system.write(fd, b, n);
        };
        files.fsync = [this, system](int fd) { return fails("fsync") ? -1 : system.fsync(fd); };
        // The injected error is set after the real close, so errno holds the case's error and not
        // one left by the system.
        files.close = [this, system](int fd) {
            int r = system.close(fd); // the descriptor is gone either way, as with close(2)
            return fails("close") ? -1 : r;
        };
        files.rename = [this, system](const char* a, const char* b) { return fails("rename") ? -1 : system.rename(a, b); };
        files.link = [this, system](const char* a, const char* b) { return fails("link") ? -1 : system.link(a, b); };
        return files;
    }
};

} // namespace

// Runs one update twice in each case: with the step failing, when the file must stay byte for byte
// the same, then with the fault switched off on the same SuiteDefaults, when the update must go
// through. A failure that left a lock held or a half-changed state behind would show in the second
// run.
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
    // Gives no list once the stored entries are the wanted ones. The second call must therefore be
    // shown the old entries again: had the failed write left the new ones in memory, it would get
    // nullopt in place of the list to write.
    auto change = [&](const std::vector<PreferenceEntry>& stored) -> std::optional<std::vector<PreferenceEntry>> {
        if (stored == wanted) return std::nullopt;
        return wanted;
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + ": " + std::strerror(c.error));
        test::TempDir tmp;
        auto file = tmp / "suite" / "suite.plist";
        FaultyFiles faults{c.step, c.error, true, file};
        suite::SuiteDefaults suite(file, faults.operations());
        suite::PreferencesCenter center(suite);
        // The starting file is put in place by the test helper and not through the armed
        // operations, so the fault hits the update alone.
        test::writeFile(file, kMainAppFile);

        test::LogCapture capture;
        center.modifyDevicePreferenceEntries(change);
        EXPECT_EQ(test::readFile(file), kMainAppFile);
        // Exactly one error line: a failed step may neither pass in silence nor be reported again
        // by each layer above it.
        EXPECT_EQ(errorLines(capture), 1u) << ::testing::PrintToString(capture.messages());
        for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
            EXPECT_TRUE(e.path() == file || e.path() == suite.lockPath()) << "left behind: " << e.path();

        // The suite keeps the operations it was built with; they read this flag at the next call.
        faults.armed = false;
        capture.clear();
        center.modifyDevicePreferenceEntries(change);
        EXPECT_EQ(errorLines(capture), 0u) << ::testing::PrintToString(capture.messages());
        EXPECT_EQ(center.devicePreferenceEntries(), wanted);
        // None of these strings is part of the wanted entries. They must still be in the file
        // after the rewrite, so the update has to carry over what it doesn't itself change.
        std::string text = test::readFile(file);
        for (const char* kept : {"mainAppWindowFrame", "mainAppColor", "not an entry"})
            EXPECT_NE(text.find(kept), std::string::npos) << kept;
    }
}

// The two leftovers differ in their last part: Ab12Cd has six letters and digits, as mkstemp(3)
// fills in, while keep-me has seven characters with a hyphen. The cleanup must tell them apart, as
// going by the prefix ".suite.plist." alone would delete both.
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

// The new file has to be written in full before the broken one is set aside. In the other order, a
// full disk would leave the folder with a renamed file and no plist.
TEST(SuiteDefaults, UnparsableFileStaysWhereItWasWhenTheWriteFails) {
    test::TempDir tmp;
    auto file = tmp / "suite" / "suite.plist";
    FaultyFiles faults{"write", ENOSPC, true, file};
    suite::SuiteDefaults suite(file, faults.operations());
    suite::PreferencesCenter center(suite);
    test::writeFile(file, "<plist><dict><key>broken");

    center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
    EXPECT_EQ(test::readFile(file), "<plist><dict><key>broken");
    // This also fails on a file set aside too early, since only the plist and the lock file may be
    // there.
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

// Two broken files in a row, in a folder where the likely names are taken already, must both be
// kept beside the earlier ones. With hard links, the plist must also be there right up to the
// moment it is replaced.
TEST(SuiteDefaults, UnparsableFilesAreAllKeptAndThePlistNeverGoesMissing) {
    // Without hard links (some file systems), the file is moved aside, still never over another.
    for (const char* linkStep : {"", "link"}) {
        SCOPED_TRACE(*linkStep ? "without hard links" : "with hard links");
        test::TempDir tmp;
        auto file = tmp / "suite" / "suite.plist";
        FaultyFiles faults{linkStep, EPERM, true, file};
        auto operations = faults.operations();
        bool presentAtReplace = true;
        // The function is copied out first, because the wrapper takes its place in operations and
        // still has to call it.
        auto rename = operations.rename;
        operations.rename = [&, rename](const char* from, const char* to) {
            // Looks only at renames onto the plist. If the broken file was given a second name,
            // the plist is still there now; if it was moved aside, it is gone. One absence keeps
            // the flag false for good.
            if (to == file.string()) presentAtReplace &= std::filesystem::exists(file);
            return rename(from, to);
        };
        suite::SuiteDefaults suite(file, operations);
        suite::PreferencesCenter center(suite);
        // Earlier files of this second and the next already hold the names a clock would give.
        std::vector<std::filesystem::path> earlier;
        // Takes the names of two seconds, the current one and the next: at 12:00:00 local time
        // those ending in T120000 and T120001. A write in either second finds its plain name in
        // use and has to choose another.
        for (std::time_t t = std::time(nullptr), end = t + 2; t < end; ++t) {
            struct tm tm {};
            localtime_r(&t, &tm);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
            earlier.push_back(file.string() + ".unreadable-" + stamp);
            test::writeFile(earlier.back(), "earlier");
        }
        // The second round probably falls in the same second as the first, so it must also avoid
        // the name the first has just chosen.
        for (const char* broken : {"<plist><dict><key>first", "<plist><dict><key>second"}) {
            test::writeFile(file, broken);
            center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}});
            EXPECT_EQ(center.devicePreferenceEntries().size(), 1u);
        }
        // A multiset, since two of the files hold the same text: a plain set would count "earlier"
        // once and hide the loss of one.
        std::multiset<std::string> asides;
        for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with("suite.plist.unreadable-"))
                asides.insert(test::readFile(e.path()));
        EXPECT_EQ(asides, (std::multiset<std::string>{"earlier", "earlier", "<plist><dict><key>first",
                                                      "<plist><dict><key>second"}));
        // Without links the file has to be moved aside, which leaves a short time with no plist,
        // so the promise is checked only where links work.
        if (!*linkStep) {
            EXPECT_TRUE(presentAtReplace);
        }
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
        // Descriptors by what they were opened for, so that a later fsync or close, which gets
        // only a number, can be named.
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
            // A sync of any other descriptor is recorded with a question mark, which no expected
            // list holds, so it fails the comparison.
            calls.push_back(temporaries.count(fd) ? "fsync data" : folders.count(fd) ? "fsync folder" : "fsync ?");
            return system.fsync(fd);
        };
        files.close = [&](int fd) {
            // Has to be looked at before the real close, while the descriptor still works. No
            // links left shows that the rename has taken the file's last name; a release before
            // the rename would find one link.
            if (replaced.erase(fd)) {
                // Still the file that was replaced: unlinked, not yet freed.
                struct stat st {};
                EXPECT_EQ(fstat(fd, &st), 0);
                EXPECT_EQ(st.st_nlink, 0u);
                calls.push_back("release replaced");
            }
            // Numbers are forgotten on close because the system gives them out again: a new file
            // with an old number would otherwise be taken for a folder or a temporary file.
            temporaries.erase(fd);
            folders.erase(fd);
            return system.close(fd);
        };
        files.rename = [&](const char* a, const char* b) {
            calls.push_back("rename");
            return system.rename(a, b);
        };
        suite::SuiteDefaults suite(file, files);
        suite::PreferencesCenter center(suite);
        using FolderSync = suite::PreferencesCenter::FolderSync;
        // Without this first write there would be no old file to hold open. Its own calls are
        // cleared, so the list covers the second write only.
        center.setDevicePreferenceEntries({{"AA", "Mouse", true, 9, 1}}); // the file to replace
        calls.clear();
        center.setDevicePreferenceEntries({{"AA", "Mouse", true, 10, 1}},
                                          deferred ? FolderSync::owed : FolderSync::atOnce);
        // What a reader finds now is the new file.
        EXPECT_EQ(center.devicePreferenceEntries().size(), 1u);
        // Marks where the report's push would come, to show what is done before it and what after.
        calls.push_back("push");
        center.finishOwedWrite();
        center.finishOwedWrite(); // owed once, synced once
        // With the sync owed, the folder's fsync and the release come after the push, in that
        // order. At once, the fsync comes before the push, no old file is held, and both calls of
        // finishOwedWrite() add nothing.
        auto expected = deferred ? std::vector<std::string>{"fsync data", "rename", "push", "fsync folder",
                                                            "release replaced"}
                                 : std::vector<std::string>{"fsync data", "rename", "fsync folder", "push"};
        EXPECT_EQ(calls, expected);
    }
}
