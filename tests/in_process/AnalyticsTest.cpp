/*
 * Checks what analytics leaves on disk: crash reports, the start event's JSON, paths with home
 * folders taken out, and the spool of unsent events. The crash test lets child processes die from
 * real signals and then reads their reports in the parent, with an environment variable carrying
 * the shared folder. The spool tests work in temporary folders, setting file times to test pruning
 * and using addresses that accept nothing to test that an unsent event is kept.
 */
#include "adapters/analytics/AnalyticsClient.h"
#include "base/dispatch/SerialQueue.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace ampora;
using namespace ampora::analytics;
using ampora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A folder that cannot be opened gives an empty list instead of an exception, so the caller's size
// check reports it. The order of the entries is unspecified.
std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
    return out;
}

// Address 16 lies in the lowest page, which is normally unmapped, so the write raises SIGSEGV. The
// volatile address keeps the compiler from reasoning about a constant pointer. Should the write
// succeed, the abort ends the process with a different signal and the test fails.
[[noreturn]] void touchUnmappedMemory() {
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
    std::abort();
}

// Recurses until the thread's stack is gone (the bound is never reached).
volatile int overflowBound = 1 << 30;
// Each call uses at least 1 KiB, so an 8 MiB stack is gone within 8192 calls. Adding frame[0]
// after the inner call keeps the recursion from becoming a loop.
[[gnu::noinline]] int overflowStack(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    // The bound is volatile, so the compiler has to keep this way out and cannot treat the
    // recursion as endless.
    if (depth >= overflowBound) return frame[0];
    return overflowStack(depth + 1) + frame[0];
}

} // namespace

TEST(AnalyticsCrashReport, FatalSignalLeavesAReportAndKillsWithTheSameSignal) {
    // Each death test runs this test again in a fresh process; it takes the folder from its parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kFolderVariable = "AMPORA_CRASH_TEST_FOLDER";
    // Filled in the parent alone; a child that made its own folder would leave its report where
    // the parent does not look.
    std::optional<TempDir> tmp;
    fs::path crashes;
    if (const char* inherited = std::getenv(kFolderVariable)) {
        crashes = inherited;
    } else {
        tmp.emplace();
        crashes = *tmp / "state" / "crashes";
        // Set before the first death test so that the children inherit it. The folder itself is
        // not created here, so installing the handlers has to do that.
        setenv(kFolderVariable, crashes.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            installCrashHandlers(crashes, "9.8.7");
            touchUnmappedMemory();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(
        {
            installCrashHandlers(crashes, "9.8.7");
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // A stack overflow on a thread other than the one that installed the handlers: the handler
    // needs that thread's own alternate stack to run at all.
    EXPECT_EXIT(
        {
            installCrashHandlers(crashes, "9.8.7");
            dispatch::SerialQueue queue("overflow");
            queue.async([] { overflowStack(0); });
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // Removed so that a repeated run in this process makes a fresh folder instead of taking the
    // old path.
    unsetenv(kFolderVariable);

    auto reports = filesIn(crashes);
    // One report for each of the three deaths, so reports must not overwrite one another.
    ASSERT_EQ(reports.size(), 3u);
    std::string all;
    for (auto& report : reports) {
        EXPECT_EQ(report.extension(), ".crash");
        auto text = test::readFile(report);
        EXPECT_NE(text.find("\nversion: 9.8.7\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\ntime: "), std::string::npos) << text;
        auto backtrace = text.find("\nbacktrace:\n");
        ASSERT_NE(backtrace, std::string::npos) << text;
        // The heading with its line breaks takes 12 characters, so this asks for at least 9
        // characters of frames after it.
        EXPECT_GT(text.size(), backtrace + 20) << "the backtrace has frames";
        EXPECT_EQ(fs::status(report).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        all += text;
    }
    // The first and last occurrence differ only if the line appears twice. With no occurrence both
    // are npos, and the check fails as well.
    EXPECT_NE(all.find("signal: 11 (SIGSEGV)"), all.rfind("signal: 11 (SIGSEGV)")) << "both SIGSEGVs reported";
    EXPECT_NE(all.find("signal: 6 (SIGABRT)"), std::string::npos);
    EXPECT_EQ(fs::status(crashes).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(AnalyticsSpool, StartEventJSON) {
    Configuration config;
    config.appVersion = "1.2.3";
    config.bundleIdentifier = "com.example.Helper";
    config.osDescription = "Debian \"12\"";
    // Time zero gives a fixed timestamp, and the quotes in the system description must come out
    // escaped.
    EXPECT_EQ(startEventJSON(config, 0), R"({"type":"start","time":"1970-01-01T00:00:00Z","bundleIdentifier":"com.example.Helper","appVersion":"1.2.3","os":"Debian \"12\""})");
}

TEST(AnalyticsPrivacy, HomeFoldersAreReplacedWhereTheyAreWholePathComponents) {
    // The entry "/" must be passed over, or the libc path in the last row would be changed too.
    // /home/al and /home/al/work overlap on purpose: /home/al/work/x has to become ~/x, not
    // ~/work/x.
    const std::vector<std::string> homes{"/home/al", "/srv/users/al/", "/home/al/work", "/", ""};
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"/home/al/Apps/x.app/ampora-helper(+0x1a)[0x55]", "~/Apps/x.app/ampora-helper(+0x1a)[0x55]"},
        {"/home/al", "~"},
        {"cwd=/home/al: /home/al/a /home/al/b", "cwd=~: ~/a ~/b"},
        {"/home/al/work/x", "~/x"},                     // the longer home first
        {"/srv/users/al/lib.so", "~/lib.so"},           // given with a trailing slash
        {"/home/alice/x /home/al.bak/x", "/home/alice/x /home/al.bak/x"}, // another folder
        {"/data/home/al/x", "/data/home/al/x"},         // not where the path starts
        {"/lib/x86_64-linux-gnu/libc.so.6(+0x3c050)", "/lib/x86_64-linux-gnu/libc.so.6(+0x3c050)"},
    };
    for (auto& c : cases) EXPECT_EQ(withoutHomeFolders(c.text, homes), c.expected) << c.text;
}

TEST(AnalyticsSpool, PruningKeepsTheNewestWithinAgeCountAndSize) {
    TempDir tmp;
    auto now = fs::file_time_type::clock::now();
    // Moves the modification time back by the given age, so files of different ages exist without
    // waiting.
    auto make = [&](const std::string& name, std::chrono::hours age, size_t size) {
        test::writeFile(tmp / name, std::string(size, 'x'));
        fs::last_write_time(tmp / name, now - age);
    };
    make("ancient.json", std::chrono::hours(24 * 40), 10);
    // event0 is one hour old and event4 five hours, so a higher number means an older file.
    for (int i = 0; i < 5; ++i) make("event" + std::to_string(i) + ".json", std::chrono::hours(i + 1), 100);
    Configuration config;
    // After the 40-day-old file goes by age, five files of 100 bytes remain. Their 500 bytes fit
    // the size limit, so it is the limit of four files that removes event4.
    config.maxSpoolFiles = 4;
    config.maxSpoolBytes = 1000;
    config.maxSpoolAge = std::chrono::hours(24 * 30);
    pruneSpool({tmp.path()}, config);
    EXPECT_FALSE(fs::exists(tmp / "ancient.json"));
    EXPECT_FALSE(fs::exists(tmp / "event4.json")) << "the oldest goes first";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(tmp / ("event" + std::to_string(i) + ".json")));

    // Four files hold 400 bytes. The two newest make 200 and fit into 250, while a third would
    // make 300.
    config.maxSpoolBytes = 250;
    pruneSpool({tmp.path()}, config);
    EXPECT_EQ(filesIn(tmp.path()).size(), 2u);
    EXPECT_TRUE(fs::exists(tmp / "event0.json"));
}

TEST(AnalyticsSpool, UnsentDataStaysForTheNextStart) {
    // Neither address is expected to take the event: the first is a loopback port where normally
    // nothing listens, the second uses a reserved name that does not resolve.
    for (const char* url : {"http://127.0.0.1:1/ingest", "http://ingest.ampora.example/plain-http"}) {
        SCOPED_TRACE(url);
        TempDir tmp;
        Configuration config;
        config.stateDirectory = tmp / "state";
        config.ingestionURL = url;
        config.appVersion = "1.0";
        // A link planted in the spool is not an event of ours: it is never read or sent.
        test::writeFile(tmp / "elsewhere.json", R"({"type":"not ours"})");
        fs::create_directories(tmp / "state" / "events");
        fs::create_symlink(tmp / "elsewhere.json", tmp / "state" / "events" / "planted.json");
        // Under this mask a file created with default modes would be readable by others, so the
        // permission check at the end shows that the spool sets its own.
        auto mask = ::umask(022);
        std::promise<SendSummary> done;
        startWithConfiguration("secret", {Service::usageAnalytics}, config,
                               [&](const SendSummary& summary) { done.set_value(summary); });
        auto future = done.get_future();
        // A bounded wait turns a completion that does not come into a failure instead of a hang.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ::umask(mask);
        auto summary = future.get();
        EXPECT_EQ(summary.sent, 0u);
        // The start event alone is counted as kept; the link is not.
        EXPECT_EQ(summary.kept, 1u);
        auto spooled = filesIn(tmp / "state" / "events");
        // The link is still in the folder, so it is left out before the spooled events are
        // counted.
        std::erase_if(spooled, [](auto& p) { return fs::is_symlink(p); });
        ASSERT_EQ(spooled.size(), 1u);
        EXPECT_NE(test::readFile(spooled[0]).find(R"("type":"start")"), std::string::npos);
        EXPECT_EQ(fs::status(spooled[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
}
