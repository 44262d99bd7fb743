// The updater's checks and installs against bundles and feeds in a temporary folder, read
// through file:// addresses (switched on for tests only).
#include "base/dispatch/SerialQueue.h"
#include "adapters/transfer/TransferProgram.h"
#include "adapters/updater/install/Archive.h"
#include "adapters/updater/check/FeedReadRecord.h"
#include "adapters/updater/install/Installer.h"
#include "adapters/updater/feed/Signature.h"
#include "adapters/updater/install/Successor.h"
#include "adapters/updater/feed/URLPolicy.h"
#include "adapters/updater/check/Updater.h"
#include "tests/LogCapture.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <csignal>
#include <sys/wait.h>
#include <utility>

using namespace ampora;
using namespace ampora::updater;
using ampora::test::TempDir;
namespace fs = std::filesystem;

// Bundle specs name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

std::string base64(const unsigned char* data, size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct BundleContents {
    std::string identifier = "com.example.Ampora";
    std::string version = "100";
    std::string publicKey; // base64; empty for none
    std::string marker;    // written to Contents/Resources/marker
    std::vector<std::pair<std::string, std::string>> links; // name in the bundle, target
    size_t paddingBytes = 0; // a file of zeros this long, Contents/Resources/padding
};

// A bundle whose executable notes each launch in Contents/launched.
void makeBundle(const fs::path& dir, const BundleContents& contents) {
    std::string info = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleExecutable</key><string>ampora</string>"
                       "<key>CFBundleIdentifier</key><string>" + contents.identifier + "</string>"
                       "<key>CFBundleVersion</key><string>" + contents.version + "</string>";
    if (!contents.publicKey.empty()) info += "<key>AmporaUpdatePublicKey</key><string>" + contents.publicKey + "</string>";
    info += "</dict></plist>";
    test::writeFile(dir / "Contents" / "Info.plist", info);
    auto exe = dir / "Contents" / "MacOS" / "ampora";
    test::writeFile(exe, "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/../launched\"\n");
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    test::writeFile(dir / "Contents" / "Resources" / "marker", contents.marker);
    for (auto& [name, target] : contents.links) {
        fs::create_directories((dir / name).parent_path());
        fs::create_symlink(target, dir / name);
    }
    if (contents.paddingBytes) test::writeFile(dir / "Contents" / "Resources" / "padding", std::string(contents.paddingBytes, '\0'));
}

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
}

class Recorder final : public UpdaterDelegate {
public:
    explicit Recorder(fs::path relaunch) : relaunch_(std::move(relaunch)) {}
    std::optional<std::string> relaunchPathForUpdate() override { return relaunch_.string(); }
    void onUpdateFound(SoftwareUpdater& updater, const UpdateItem& update) override {
        found.push_back(update.version);
        if (askInteractively) updater.checkForUpdates();
    }
    void onRelaunchForUpdate() override {
        ++relaunchHooks;
        if (beforeSwap) beforeSwap();
    }

    std::vector<std::string> found;
    int relaunchHooks = 0;
    std::function<void()> beforeSwap; // on the main queue, just before the swap is queued
    bool askInteractively = false;

private:
    fs::path relaunch_;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey_, secretKey_);
        setFileURLsAllowedForTesting(true);
        // Interactive results go to a notification server: make sure none is reached.
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedBus_ = bus;
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp_ / "no-bus").string()).c_str(), 1);
        installed_ = tmp_ / "Applications" / "Ampora.app";
        makeBundle(installed_, {.publicKey = key(), .marker = "old"});
    }
    void TearDown() override {
        transfer::TransferProgram::setPathForTesting(AMPORA_TRANSFER_PROGRAM);
        setFileURLsAllowedForTesting(false);
        if (savedBus_)
            setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    std::string key() const { return base64(publicKey_, sizeof publicKey_); }

    // A signed archive of a bundle built from contents; returns its feed item.
    UpdateItem archive(const std::string& name, BundleContents contents) {
        if (contents.publicKey.empty()) contents.publicKey = key();
        auto work = tmp_ / ("work-" + name);
        makeBundle(work / "Ampora.app", contents);
        auto file = tmp_ / (name + ".tar.xz");
        auto made = runTool({tarPath(), "--create", "--xz", "--file", file.string(), "--directory", work.string(), "Ampora.app"});
        EXPECT_EQ(made.exitStatus, 0) << made.errors;
        auto data = test::readFile(file);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), secretKey_);
        UpdateItem item;
        item.version = item.displayVersion = contents.version;
        item.archiveURL = "file://" + file.string();
        item.archiveLength = data.size();
        item.edSignature = base64(sig, sizeof sig);
        return item;
    }

    std::string feedURL(const std::string& name, const std::vector<UpdateItem>& items) {
        std::string xml = R"(<rss version="2.0" xmlns:au="urn:ampora:update-feed:1"><channel>)";
        for (auto& i : items)
            xml += fmt::format(R"(<item><au:buildVersion>{}</au:buildVersion><enclosure url="{}" length="{}" au:ed25519Signature="{}"/></item>)",
                               i.version, i.archiveURL, i.archiveLength, i.edSignature);
        xml += "</channel></rss>";
        test::writeFile(tmp_ / name, xml);
        return "file://" + (tmp_ / name).string();
    }

    // Runs the main queue until stop() or a time limit.
    void runMainQueue() {
        auto& main = dispatch::mainQueue();
        asio::steady_timer limit(main.context(), std::chrono::seconds(20));
        bool timedOut = false;
        limit.async_wait([&](const asio::error_code& ec) {
            if (ec) return;
            timedOut = true;
            main.stop();
        });
        main.run();
        limit.cancel();
        EXPECT_FALSE(timedOut) << "the updater did not finish in time";
    }

    // An install of item, run on the main queue until it has ended the updater or failed.
    struct InstallRun {
        bool terminated = false;
        std::optional<std::string> failure;
        int relaunchHooks = 0;
    };
    InstallRun install(const UpdateItem& item, std::function<void()> beforeSwap = {}) {
        auto updater = Updater::create(*bundle::Bundle::at(installed_));
        auto delegate = std::make_shared<Recorder>(installed_);
        delegate->beforeSwap = std::move(beforeSwap);
        updater->setDelegate(delegate);
        InstallRun run;
        updater->setTerminateHandler([&] {
            run.terminated = true;
            dispatch::mainQueue().stop();
        });
        updater->setInstallFailedHandler([&](const std::string& why) {
            run.failure = why;
            dispatch::mainQueue().stop();
        });
        dispatch::mainQueue().async([&] {
            updater->installUpdate(item);
            updater->installUpdate(item); // ignored while the first runs
        });
        runMainQueue();
        run.relaunchHooks = delegate->relaunchHooks;
        return run;
    }

    // The build's transfer program behind a script that counts its runs (transfers()).
    void countTransfers() {
        auto script = tmp_ / "counting-transfer";
        test::writeFile(script, fmt::format("#!/bin/sh\necho run \"$*\" >> '{}'\nexec '{}' \"$@\"\n",
                                            (tmp_ / "transfers").string(), AMPORA_TRANSFER_PROGRAM));
        fs::permissions(script, fs::perms::owner_all);
        transfer::TransferProgram::setPathForTesting(script);
    }
    size_t transfers() const {
        auto text = test::readFile(tmp_ / "transfers");
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // The transfers that fetched an update's archive.
    size_t downloads() const {
        std::istringstream lines(test::readFile(tmp_ / "transfers"));
        size_t count = 0;
        for (std::string line; std::getline(lines, line);) count += line.find(".tar.xz") != std::string::npos;
        return count;
    }

    bool noStagingLeft() const {
        for (auto& entry : fs::directory_iterator(installed_.parent_path()))
            if (entry.path().filename().string().rfind(".Ampora.app.update-", 0) == 0) return false;
        return true;
    }

    TempDir tmp_;
    fs::path installed_;
    unsigned char publicKey_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
    std::optional<std::string> savedBus_;
};

} // namespace

TEST_F(UpdaterTest, SignatureChecksTheExactBytesAgainstTheKey) {
    auto item = archive("v2", {.version = "200"});
    auto file = tmp_ / "v2.tar.xz";
    auto signature = decodeSignature(item.edSignature);
    auto publicKey = decodePublicKey(key());
    ASSERT_TRUE(signature && publicKey);
    EXPECT_TRUE(verifyFileSignature(file, *signature, *publicKey));

    unsigned char otherPublic[crypto_sign_PUBLICKEYBYTES], otherSecret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(otherPublic, otherSecret);
    std::string why;
    EXPECT_FALSE(verifyFileSignature(file, *signature, *decodePublicKey(base64(otherPublic, sizeof otherPublic)), &why));
    EXPECT_FALSE(why.empty());

    auto data = test::readFile(file);
    data[data.size() / 2] ^= 1;
    test::writeFile(file, data);
    EXPECT_FALSE(verifyFileSignature(file, *signature, *publicKey));
    EXPECT_FALSE(decodePublicKey("AAAA"));
}

TEST(UpdaterArchive, MemberNames) {
    struct Case {
        std::vector<std::string> names;
        bool accepted;
    } cases[] = {
        {{"Ampora.app/", "Ampora.app/Contents/", "Ampora.app/Contents/Info.plist"}, true},
        {{"./Ampora.app/Contents/Info.plist"}, true},
        {{"/Ampora.app/Contents/Info.plist"}, false},
        {{"Ampora.app/../../etc/passwd"}, false},
        {{"../Ampora.app/x"}, false},
        {{"Ampora.app/x", "Other.app/y"}, false},
        {{"Ampora.app/x", "stray-file"}, false},
        {{"Ampora.app/a\\nb"}, false},
        {{"README"}, false},
        {{""}, false},
    };
    for (auto& c : cases) {
        std::string topLevel;
        bool accepted = true;
        for (auto& name : c.names) accepted = accepted && !refusedMemberName(name, topLevel);
        EXPECT_EQ(accepted, c.accepted) << c.names.front();
    }
}

TEST_F(UpdaterTest, PreparedUpdateSwapsInAndLaunches) {
    // Links that lead through each other and stay inside the bundle are kept.
    auto item = archive("v2", {.version = "200", .marker = "new",
                               .links = {{"Contents/Resources/x/S", "../../.."},
                                         {"Contents/Resources/x/M", "S/Contents/MacOS/ampora"},
                                         {"Contents/Resources/x/D", "../missing"}}});
    std::string why;
    auto prepared = prepareUpdate(installed_, item, why);
    ASSERT_TRUE(prepared) << why;
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old") << "nothing changes before the swap";

    ASSERT_FALSE(swapInUpdate(*prepared));
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "new");
    EXPECT_EQ(test::readFile(prepared->oldBundle / "Contents/Resources/marker"), "old");
    ASSERT_FALSE(swapBackUpdate(*prepared));
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old");
    ASSERT_FALSE(swapInUpdate(*prepared));

    ASSERT_FALSE(launchBundle(installed_));
    EXPECT_TRUE(waitFor([&] { return fs::exists(installed_ / "Contents/launched"); }));
    removeStaging(*prepared);
    EXPECT_TRUE(noStagingLeft());
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheInstalledBundleAlone) {
    struct Case {
        const char* name;
        std::function<UpdateItem()> item;
        const char* reason;
    } cases[] = {
        {"wrong signature",
         [&] {
             auto good = archive("a", {.version = "200"});
             auto other = archive("b", {.version = "200", .marker = "other"});
             good.edSignature = other.edSignature;
             return good;
         },
         "signature"},
        {"short download",
         [&] {
             auto i = archive("c", {.version = "200"});
             i.archiveLength += 10;
             return i;
         },
         "incomplete"},
        {"longer than announced",
         [&] {
             auto i = archive("d", {.version = "200"});
             i.archiveLength -= 10;
             return i;
         },
         "larger"},
        {"missing archive",
         [&] {
             auto i = archive("e", {.version = "200"});
             i.archiveURL += ".gone";
             return i;
         },
         ""},
        {"another application", [&] { return archive("f", {.identifier = "com.example.Other", .version = "200"}); },
         "instead of"},
        {"version other than announced",
         [&] {
             auto i = archive("g", {.version = "300"});
             i.version = "200";
             return i;
         },
         "version"},
        {"link out of the bundle",
         [&] { return archive("h", {.version = "200", .links = {{"Contents/escape", "../../../etc"}}}); },
         "outside"},
        // Each link stays inside on its own text; followed, L leaves the bundle through S.
        {"chain of links out of the bundle",
         [&] {
             return archive("j", {.version = "200",
                                  .links = {{"Contents/Resources/x/S", "../../.."}, {"Contents/Resources/x/L", "S/../../.."}}});
         },
         "outside"},
        {"link loop", [&] { return archive("k", {.version = "200", .links = {{"Contents/A", "B"}, {"Contents/B", "A"}}}); },
         "outside"},
        {"unpacks past the bound",
         [&] {
             setMaxUnpackedBytesForTesting(1 << 20);
             return archive("l", {.version = "200", .paddingBytes = 2 << 20});
         },
         "unpacks to more than"},
        {"new version without update key",
         [&] { return archive("i", {.version = "200", .publicKey = "bm8ga2V5"}); }, "update key"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto prepared = prepareUpdate(installed_, c.item(), why);
        EXPECT_FALSE(prepared);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old");
        EXPECT_TRUE(noStagingLeft());
        setMaxUnpackedBytesForTesting(0);
    }
}

TEST_F(UpdaterTest, InstalledBundleWithoutKeyAcceptsNoUpdate) {
    fs::remove_all(installed_);
    makeBundle(installed_, {.marker = "old"});
    std::string why;
    EXPECT_FALSE(prepareUpdate(installed_, archive("v2", {.version = "200"}), why));
    EXPECT_NE(why.find("AmporaUpdatePublicKey"), std::string::npos) << why;
}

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
        auto updater = Updater::create(*bundle::Bundle::at(installed_));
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
    auto updater = Updater::create(*bundle::Bundle::at(installed_));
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

TEST_F(UpdaterTest, InstallRelaunchesOrLeavesEverythingAsItWas) {
    for (bool goodSignature : {false, true}) {
        SCOPED_TRACE(goodSignature ? "good signature" : "bad signature");
        auto item = archive(goodSignature ? "good" : "bad", {.version = "200", .marker = "new"});
        if (!goodSignature) item.edSignature = archive("other", {.version = "200"}).edSignature;
        auto run = install(item);
        EXPECT_EQ(run.terminated, goodSignature);
        EXPECT_EQ(run.failure.has_value(), !goodSignature);
        EXPECT_EQ(run.relaunchHooks, goodSignature ? 1 : 0);
        EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), goodSignature ? "new" : "old");
        if (goodSignature) {
            EXPECT_TRUE(waitFor([&] { return fs::exists(installed_ / "Contents/launched"); }));
        }
        EXPECT_TRUE(noStagingLeft());
    }
}

TEST_F(UpdaterTest, UnderTheAgentsUnitAServiceLaunchThatFailsPutsTheOldBundleBack) {
    // The service manager refuses; started from the unit, the application would die with the agent.
    auto launcher = tmp_ / "systemd-run";
    test::writeFile(launcher, "#!/bin/sh\necho 'Failed to start transient service unit: Access denied' >&2\nexit 1\n");
    fs::permissions(launcher, fs::perms::owner_all);
    setServiceLauncherForTesting(launcher);
    setRunsAsAgentUnitForTesting(true);
    test::LogCapture log;

    auto run = install(archive("v2", {.version = "200", .marker = "new"}));
    setRunsAsAgentUnitForTesting(std::nullopt);
    setServiceLauncherForTesting("/usr/bin/systemd-run");

    EXPECT_FALSE(run.terminated);
    ASSERT_TRUE(run.failure);
    const auto& failure = run.failure;
    EXPECT_NE(failure->find("Access denied"), std::string::npos) << *failure;
    EXPECT_NE(failure->find("would end with the agent"), std::string::npos) << *failure;
    EXPECT_TRUE(log.contains("update not installed: " + *failure));
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(installed_ / "Contents/launched")) << "started from inside the unit";
    EXPECT_TRUE(noStagingLeft());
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
        auto updater = Updater::create(*bundle::Bundle::at(installed_));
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

// The running main application is asked to end before the swap; when the swap then fails, the old
// bundle stays and its application is started again.
TEST_F(UpdaterTest, AFailedSwapStartsTheEndedApplicationAgain) {
    auto launcher = tmp_ / "systemd-run";
    test::writeFile(launcher, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\n", (tmp_ / "launches").string()));
    fs::permissions(launcher, fs::perms::owner_all);
    setServiceLauncherForTesting(launcher);
    auto item = archive("v2", {.version = "200", .marker = "new"});
    // The running application: a copy of sleep as the bundle's executable, so that its process
    // shows it as /proc/<pid>/exe.
    auto executable = installed_ / "Contents" / "MacOS" / "ampora";
    fs::remove(executable);
    fs::copy_file("/bin/sleep", executable);
    pid_t running = fork();
    if (running == 0) {
        execl(executable.c_str(), executable.c_str(), "30", nullptr);
        _exit(127);
    }
    ASSERT_TRUE(test::waitForExec(running, executable)); // the updater finds it by /proc/<pid>/exe

    // The unpacked bundle disappears between its checks and the swap.
    auto run = install(item, [&] {
        for (auto& entry : fs::directory_iterator(installed_.parent_path()))
            if (entry.path().filename().string().rfind(".Ampora.app.update-", 0) == 0)
                fs::remove_all(entry.path() / "unpacked");
    });
    setServiceLauncherForTesting("/usr/bin/systemd-run");

    int status = 0;
    ASSERT_EQ(waitpid(running, &status, 0), running);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "ended gently: " << status;
    EXPECT_FALSE(run.terminated);
    ASSERT_TRUE(run.failure);
    EXPECT_NE(run.failure->find("cannot put the new bundle in place"), std::string::npos) << *run.failure;
    EXPECT_EQ(test::readFile(installed_ / "Contents/Resources/marker"), "old");
    auto launches = test::readFile(tmp_ / "launches");
    EXPECT_EQ(std::count(launches.begin(), launches.end(), '\n'), 1) << launches;
    EXPECT_NE(launches.find("-- " + executable.string()), std::string::npos) << launches;
    EXPECT_TRUE(noStagingLeft());
}

TEST_F(UpdaterTest, AFloodOfChecksReadsTheFeedAndShowsItsResultOnceAMinute) {
    countTransfers();
    auto updater = Updater::create(*bundle::Bundle::at(installed_));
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
        auto updater = Updater::create(*bundle::Bundle::at(installed_));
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
    auto updater = Updater::create(*bundle::Bundle::at(installed_));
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

TEST_F(UpdaterTest, RelaunchGoesThroughTheUserServiceManagerWhenOneAnswers) {
    // Stand-ins for systemd-run: one that notes its arguments as a user manager took the job,
    // and one that finds no user manager.
    auto arguments = tmp_ / "arguments";
    struct Case {
        const char* name;
        std::string script;
        bool throughManager;
    } cases[] = {
        {"user manager", fmt::format("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '{}'; done\n", arguments.string()), true},
        {"no user manager", "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(installed_ / "Contents/launched");
        fs::remove(arguments);
        auto launcher = tmp_ / "systemd-run";
        test::writeFile(launcher, c.script);
        fs::permissions(launcher, fs::perms::owner_all);
        setServiceLauncherForTesting(launcher);
        ASSERT_FALSE(launchBundle(installed_));
        if (c.throughManager) {
            std::vector<std::string> args;
            std::istringstream lines(test::readFile(arguments));
            for (std::string line; std::getline(lines, line);) args.push_back(line);
            // A transient service of its own (a scope would run it in the agent's unit and sandbox).
            EXPECT_NE(std::find(args.begin(), args.end(), "--user"), args.end());
            EXPECT_EQ(std::find(args.begin(), args.end(), "--scope"), args.end());
            ASSERT_GE(args.size(), 2u);
            EXPECT_EQ(args[args.size() - 2], "--");
            EXPECT_EQ(args.back(), (installed_ / "Contents/MacOS/ampora").string());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(fs::exists(installed_ / "Contents/launched")) << "started twice";
        } else {
            EXPECT_TRUE(waitFor([&] { return fs::exists(installed_ / "Contents/launched"); }));
        }
    }
    setServiceLauncherForTesting("/usr/bin/systemd-run");
}
