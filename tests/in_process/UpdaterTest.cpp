// The updater's checks against feeds in a temporary folder, read through file:// addresses
// (switched on for tests only): what is found, how often the feed is read, and which install
// request is honoured.

#include "adapters/updater/check/FeedReadRecord.h"
#include "adapters/updater/check/Updater.h"
#include "tests/in_process/UpdaterFixture.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace ampora;
using namespace ampora::updater;
namespace fs = std::filesystem;
using test::Recorder;
using test::UpdaterTest;
using test::waitFor;

TEST_F(UpdaterTest, BackgroundCheckReportsOnlyNewerVersionsThroughTheHook) {
    auto v2 = archive("v2", {.version = "200"});
    auto same = v2, older = v2;
    same.version = "100";
    older.version = "99.9";
    struct Case {
        const char* name;
        std::string feed;
        std::optional<std::string> found;
        const char* error; // in the outcome's error, when there is one
    } cases[] = {
        {"newer", feedURL("newer.xml", {older, v2}), "200", nullptr},
        {"same", feedURL("same.xml", {same}), std::nullopt, nullptr},
        {"older", feedURL("older.xml", {older}), std::nullopt, nullptr},
        {"malformed", "file://" + (tmp_ / "malformed.xml").string(), std::nullopt,
         "the update feed cannot be used: the feed is not well-formed XML"},
        {"missing", "file://" + (tmp_ / "missing.xml").string(), std::nullopt, "cannot read the update feed"},
    };
    test::writeFile(tmp_ / "malformed.xml", "<rss><channel><item>");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto updater = Updater::create(*bundle::Bundle::at(installed_), host());
        auto delegate = std::make_shared<Recorder>(installed_);
        updater->setDelegate(delegate);
        updater->setFeedURL(SoftwareUpdater::parseFeedURL(c.feed));
        std::optional<Updater::CheckOutcome> outcome;
        updater->setCheckFinishedHandler([&](const Updater::CheckOutcome& o) {
            outcome = o;
            dispatch::mainQueue().stop();
        });
        dispatch::mainQueue().async([&] { updater->checkForUpdatesInBackground(); });
        runMainQueue();
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->interactive);
        EXPECT_EQ(outcome->error.has_value(), c.error != nullptr) << outcome->error.value_or("");
        if (c.error && outcome->error) {
            EXPECT_NE(outcome->error->find(c.error), std::string::npos) << *outcome->error;
        }
        EXPECT_EQ(delegate->found.size(), c.found ? 1u : 0u);
        if (c.found && !delegate->found.empty()) {
            EXPECT_EQ(delegate->found.front(), *c.found);
        }
    }
}

TEST_F(UpdaterTest, InteractiveRequestsJoinTheRunningCheck) {
    auto updater = Updater::create(*bundle::Bundle::at(installed_), host());
    auto delegate = std::make_shared<Recorder>(installed_);
    delegate->askInteractively = true; // as the agent does: a found update goes to the interactive flow
    updater->setDelegate(delegate);
    updater->setFeedURL(SoftwareUpdater::parseFeedURL(feedURL("feed.xml", {archive("v2", {.version = "200"})})));
    std::vector<Updater::CheckOutcome> outcomes;
    updater->setCheckFinishedHandler([&](const Updater::CheckOutcome& o) {
        outcomes.push_back(o);
        dispatch::mainQueue().async([] { dispatch::mainQueue().stop(); });
    });
    dispatch::mainQueue().async([&] {
        updater->checkForUpdatesInBackground();
        updater->checkForUpdatesInBackground(); // a second background request adds nothing
        EXPECT_TRUE(updater->isChecking());
    });
    runMainQueue();
    ASSERT_EQ(outcomes.size(), 1u) << "the hook's interactive request joined the check instead of starting another";
    EXPECT_TRUE(outcomes[0].interactive);
    ASSERT_TRUE(outcomes[0].update);
    EXPECT_EQ(delegate->found, std::vector<std::string>{"200"});
    EXPECT_FALSE(updater->isChecking());
}

// An install request from any program on the session bus installs only what the user is being
// offered: not a declined offer, not one that left the screen over an hour ago, and not a version
// that failed until the feed has been read again. Each case counts the archive downloads it makes
// (the archive's signature is wrong: each install that starts downloads and fails).
TEST_F(UpdaterTest, InstallRequestsInstallOnlyAnOfferTheUserIsStillBeingShown) {
    using Reason = InstallRefusal::Reason;
    countTransfers();
    auto item = archive("v2", {.version = "200", .marker = "new"});
    item.edSignature = archive("other", {.version = "200"}).edSignature;
    auto feed = SoftwareUpdater::parseFeedURL(feedURL("feed.xml", {item}));
    constexpr auto kMinute = std::chrono::minutes(1);
    struct Case {
        const char* name;
        bool offered;
        std::optional<std::string> answer; // the user's answer to the offer; none: still on screen
        std::chrono::minutes later;        // from the offer to the request
        int failedBefore;                  // requests that installed and failed before this one
        bool feedReadAgain;                // a check read the feed after those failures
        std::optional<Reason> refused;
        size_t downloads;
    } cases[] = {
        {"nothing offered", false, std::nullopt, 0 * kMinute, 0, false, Reason::nothingOffered, 0},
        {"declined", true, "dismiss", 0 * kMinute, 0, false, Reason::declined, 0},
        {"closed, offered over an hour ago", true, "", 61 * kMinute, 0, false, Reason::expired, 0},
        {"closed, offered within the hour", true, "", 59 * kMinute, 0, false, std::nullopt, 1},
        {"on screen for hours", true, std::nullopt, 180 * kMinute, 0, false, std::nullopt, 1},
        {"after a failure", true, std::nullopt, 0 * kMinute, 1, false, Reason::failed, 1},
        {"after a failure, feed read again", true, std::nullopt, 0 * kMinute, 1, true, std::nullopt, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto updater = Updater::create(*bundle::Bundle::at(installed_), host());
        updater->setDelegate(std::make_shared<Recorder>(installed_));
        updater->setFeedURL(feed);
        auto now = std::chrono::steady_clock::now();
        updater->setClockForTesting([&now] { return now; });
        updater->setCheckFinishedHandler([](const Updater::CheckOutcome&) { dispatch::mainQueue().stop(); });
        int failures = 0;
        updater->setInstallFailedHandler([&](const std::string&) {
            ++failures;
            dispatch::mainQueue().stop();
        });
        std::optional<InstallRefusal> refusal;
        std::optional<std::string> answer;
        auto request = [&] {
            dispatch::mainQueue().async([&] {
                if (answer) updater->answerOfferForTesting(*std::exchange(answer, std::nullopt));
                refusal = updater->installOfferedUpdate();
                if (refusal) dispatch::mainQueue().stop(); // else the install's failure stops it
            });
            runMainQueue();
        };
        auto check = [&] {
            dispatch::mainQueue().async([&] { updater->checkForUpdates(); });
            runMainQueue();
        };
        size_t before = downloads();
        if (c.offered) check();
        for (int i = 0; i < c.failedBefore; ++i) {
            request();
            EXPECT_FALSE(refusal);
        }
        if (c.feedReadAgain) {
            now += 2 * kMinute; // past the feed interval
            check();
        }
        answer = c.answer;
        now += c.later;
        request();
        EXPECT_EQ(refusal.has_value(), c.refused.has_value()) << (refusal ? refusal->message : "");
        if (refusal && c.refused) {
            EXPECT_EQ(refusal->reason, *c.refused) << refusal->message;
        }
        EXPECT_EQ(downloads() - before, c.downloads);
        EXPECT_EQ(failures, static_cast<int>(c.downloads)) << "each download failed once, and said so";
    }
}

TEST_F(UpdaterTest, AFloodOfChecksReadsTheFeedAndShowsItsResultOnceAMinute) {
    countTransfers();
    auto updater = Updater::create(*bundle::Bundle::at(installed_), host());
    updater->setDelegate(std::make_shared<Recorder>(installed_));
    updater->setFeedURL(SoftwareUpdater::parseFeedURL(feedURL("feed.xml", {archive("v2", {.version = "200"})})));
    constexpr int kFlood = 200;
    std::vector<Updater::CheckOutcome> outcomes;
    updater->setCheckFinishedHandler([&](const Updater::CheckOutcome& o) {
        outcomes.push_back(o);
        if (outcomes.size() < kFlood)
            updater->checkForUpdates(); // the next request, as soon as the last was answered
        else
            dispatch::mainQueue().stop();
    });
    dispatch::mainQueue().async([&] { updater->checkForUpdates(); });
    runMainQueue();
    ASSERT_EQ(outcomes.size(), size_t{kFlood});
    for (auto& o : outcomes) {
        EXPECT_TRUE(o.interactive) << "every request is answered";
        EXPECT_TRUE(o.update && o.update->version == "200");
    }
    EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(), [](auto& o) { return o.shown; }), 1)
        << "the same result pops up once";
    EXPECT_TRUE(outcomes.front().shown);
    EXPECT_EQ(transfers(), 1u);

    // Once the interval has passed, the feed is read again, and its result shown.
    updater->setMinimumFeedIntervalForTesting(std::chrono::milliseconds(0));
    outcomes.resize(kFlood - 1);
    dispatch::mainQueue().async([&] { updater->checkForUpdates(); });
    runMainQueue();
    EXPECT_EQ(transfers(), 2u);
    EXPECT_TRUE(outcomes.back().shown);
}

// The time of the last feed read outlives the agent: a run started again within the minute (a
// crash loop) does not read the feed at its launch check; a record that cannot be one is ignored.
TEST_F(UpdaterTest, TheLastFeedReadOutlivesTheAgent) {
    countTransfers();
    auto record = tmp_ / "state" / "update-feed-read";
    auto url = SoftwareUpdater::parseFeedURL(feedURL("feed.xml", {archive("v2", {.version = "200"})}));
    // One run of the agent: a new updater and one check.
    auto run = [&](bool interactive) {
        auto updater = Updater::create(*bundle::Bundle::at(installed_), host());
        updater->setDelegate(std::make_shared<Recorder>(installed_));
        updater->setFeedURL(url);
        updater->setFeedReadRecord(record);
        std::optional<Updater::CheckOutcome> outcome;
        updater->setCheckFinishedHandler([&](const Updater::CheckOutcome& o) {
            outcome = o;
            dispatch::mainQueue().stop();
        });
        dispatch::mainQueue().async([&] { interactive ? updater->checkForUpdates() : updater->checkForUpdatesInBackground(); });
        runMainQueue();
        return outcome.value_or(Updater::CheckOutcome{});
    };
    auto recordedAgo = [&] { return std::chrono::system_clock::now() - *readFeedReadTime(record, std::chrono::system_clock::now()); };
    EXPECT_FALSE(run(false).skipped);
    EXPECT_EQ(transfers(), 1u);
    EXPECT_LT(recordedAgo(), std::chrono::seconds(5));
    auto again = run(false);
    EXPECT_TRUE(again.skipped);
    EXPECT_FALSE(again.update || again.error);
    EXPECT_EQ(transfers(), 1u) << "started again within the minute: no read";
    EXPECT_FALSE(run(true).skipped) << "the user's request is answered with a read";
    EXPECT_EQ(transfers(), 2u);

    auto seconds = [](std::chrono::system_clock::time_point t) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) + "\n";
    };
    auto now = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* logged; // the line that says the record was ignored, if any
    } cases[] = {
        {"read more than a minute ago", [&] { test::writeFile(record, seconds(now - std::chrono::minutes(2))); }, nullptr},
        {"no record", [&] { fs::remove(record); }, nullptr},
        {"garbage", [&] { test::writeFile(record, "soon\n"); }, "does not hold"},
        {"empty", [&] { test::writeFile(record, ""); }, "does not hold"},
        {"too long", [&] { test::writeFile(record, std::string(100, '1')); }, "does not hold"},
        {"negative", [&] { test::writeFile(record, "-5\n"); }, "does not hold"},
        {"in the future", [&] { test::writeFile(record, seconds(now + std::chrono::hours(1))); }, "later than now"},
        {"a FIFO", [&] {
             fs::remove(record);
             mkfifo(record.c_str(), 0600);
         }, "does not hold"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        test::LogCapture log;
        auto before = transfers();
        EXPECT_FALSE(run(false).skipped);
        EXPECT_EQ(transfers(), before + 1);
        auto messages = log.messages();
        bool ignored = std::any_of(messages.begin(), messages.end(), [&](auto& m) {
            return c.logged && m.find(c.logged) != std::string::npos && m.find("ignored") != std::string::npos;
        });
        EXPECT_EQ(ignored, c.logged != nullptr);
        EXPECT_LT(recordedAgo(), std::chrono::seconds(5)) << "the read is recorded in its place";
    }
}

TEST_F(UpdaterTest, DailyCheckRunsOnAClockThatCountsSleep) {
    // The timers of this process, as the kernel shows them: clock and time left.
    auto timers = [] {
        std::vector<std::pair<int, long>> out;
        for (auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:[timerfd]") continue;
            auto info = test::readFile("/proc/self/fdinfo/" + entry.path().filename().string());
            int clock = -1;
            long seconds = -1;
            if (auto at = info.find("clockid:"); at != std::string::npos) clock = std::atoi(info.c_str() + at + 8);
            if (auto at = info.find("it_value: ("); at != std::string::npos) seconds = std::atol(info.c_str() + at + 11);
            out.emplace_back(clock, seconds);
        }
        return out;
    };
    auto before = timers();
    auto updater = Updater::create(*bundle::Bundle::at(installed_), host());
    updater->setAutomaticallyChecksForUpdates(true);
    auto after = timers();
    // The new timers that are set (queues make timers of their own that wait unset).
    std::erase_if(after, [&](auto& t) {
        return t.second <= 0 || std::find(before.begin(), before.end(), t) != before.end();
    });
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].first, CLOCK_BOOTTIME);
    EXPECT_NEAR(after[0].second, 24 * 3600, 60);
    updater->setAutomaticallyChecksForUpdates(false);
}
