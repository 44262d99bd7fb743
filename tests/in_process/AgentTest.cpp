/*
 * Runs the agent in process against fakes, and against real child processes where an update has to
 * end an application. A Launch builds the agent's environment from lambdas that write into one
 * Journal, so a test checks behaviour by comparing recorded strings. Work meant for the main queue
 * goes through onMain, which makes the test thread serve that queue until the given function is
 * done. The other tests cover the bundle found above the agent, the ending of a running
 * application, and the standing a client gets from its executable path.
 */
#include "programs/agent/Agent.h"
#include "programs/agent/ClientAcceptance.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/Log.h"
#include "core/ConnectionCenter.h"
#include "adapters/suite/PreferencesCenter.h"
#include "adapters/suite/SuiteDefaults.h"
#include "adapters/updater/install/Installer.h"
#include "tests/in_process/Fakes.h"
#include "tests/TempDir.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ampora;

namespace {

// Records every call in order, with the thread it came on.
struct Journal {
    std::vector<std::string> calls;
    void add(std::string c) { calls.push_back(std::move(c)); }
};

// Turns each updater call into one journal line with its argument folded in, so a single vector
// comparison checks order and values together. It holds the journal by reference, so the journal
// must outlive it.
class FakeUpdater final : public updater::SoftwareUpdater {
public:
    explicit FakeUpdater(Journal& j) : j_(j) {}
    void setDelegate(std::weak_ptr<updater::UpdaterDelegate> d) override {
        // Held weakly, so the fake does not keep the delegate alive.
        delegate = d;
        j_.add("setDelegate");
    }
    void setFeedURL(std::optional<std::string> url) override { j_.add("setFeedURL " + url.value_or("none")); }
    void setAutomaticallyDownloadsUpdates(bool on) override { j_.add(std::string("autoDownload ") + (on ? "on" : "off")); }
    void setAutomaticallyChecksForUpdates(bool on) override { j_.add(std::string("autoCheck ") + (on ? "on" : "off")); }
    void checkForUpdatesInBackground() override { j_.add("backgroundCheck"); }
    void checkForUpdates() override {
        j_.add("interactiveCheck");
        // Sampled inside the call, since the queue a call came on cannot be told afterwards. The
        // client request test reads it once the queue has been served.
        interactiveOnMain = dispatch::mainQueue().isCurrent();
    }
    std::weak_ptr<updater::UpdaterDelegate> delegate;
    bool interactiveOnMain = false;

private:
    Journal& j_;
};

// The journal is declared before the updater because the updater's initializer binds a reference
// to it. The lambdas from make() capture this, so a Launch must stay in place and outlive the
// agent built from it.
struct Launch {
    Journal journal;
    std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>(journal);
    std::optional<bundle::Bundle> ownBundle;
    std::optional<std::string> seenMainBundle;
    bool giveUpdater = true;
    bool analyticsEnabled = true;
    std::string feed = "https://updates.example/feed.xml";

    // The feed is copied into the environment here, so it has to be set before this call. The
    // bundle, the updater switch and the analytics switch are read when their lambdas run, so
    // changes made to them later still count.
    std::shared_ptr<agent::Agent> make() {
        agent::Agent::Environment env;
        env.ownBundle = [this] { return ownBundle; };
        env.updaterForBundle = [this](const std::optional<bundle::Bundle>& b) -> std::shared_ptr<updater::SoftwareUpdater> {
            journal.add("updaterForBundle " + (b ? b->path() : std::string("none")));
            if (!giveUpdater) return nullptr;
            return updater;
        };
        env.startAnalytics = [this](const std::string& secret, const std::vector<analytics::Service>& services) {
            // The vector comparison depends on order: usage analytics first, crash reporting
            // second. Another list, the empty one included, is journalled as "other", which is why
            // the switched-off case expects "0 other".
            journal.add("analytics " + secret + " " + std::to_string(services.size()) +
                        (services == std::vector{analytics::Service::usageAnalytics, analytics::Service::crashReporting}
                             ? " usage+crash"
                             : " other"));
        };
        env.analyticsEnabled = [this] { return analyticsEnabled; };
        env.resumeService = [this] { journal.add("resume"); };
        env.analyticsAppSecret = "00000000-0000-0000-0000-000000000000";
        env.updateFeedURL = feed;
        return std::make_shared<agent::Agent>(dispatch::mainQueue(), env);
    }
};

// Runs fn on the main queue, served by this thread until fn is done.
void onMain(const std::function<void()>& fn) {
    // The stop is part of the same task and comes after fn, so run() returns once fn has finished.
    // Capturing by reference works because this thread stays in run() until then. Tasks queued
    // earlier are served first, which lets an empty fn drain what is waiting.
    dispatch::mainQueue().async([&] {
        fn();
        dispatch::mainQueue().stop();
    });
    dispatch::mainQueue().run();
}

void makeBundle(const std::filesystem::path& dir, const std::string& id) {
    test::writeFile(dir / "Contents" / "Info.plist",
                    "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + id +
                        "</string></dict></plist>");
}

} // namespace

// The whole journal is compared, so an extra, missing or misplaced call fails the row. Analytics
// come first and the resume last, with or without an updater.
TEST(Agent, LaunchSequenceInOrder) {
    struct Case {
        const char* what;
        bool updater;
        std::string feed;
        std::vector<std::string> expected;
        bool analytics = true;
    } cases[] = {
        {"with an updater",
         true,
         "https://updates.example/feed.xml",
         {"analytics 00000000-0000-0000-0000-000000000000 2 usage+crash", "updaterForBundle none", "setDelegate",
          "setFeedURL https://updates.example/feed.xml", "autoDownload off", "autoCheck on", "backgroundCheck",
          "resume"}},
        {"feed setting that does not parse",
         true,
         "not a url",
         {"analytics 00000000-0000-0000-0000-000000000000 2 usage+crash", "updaterForBundle none", "setDelegate",
          "setFeedURL none", "autoDownload off", "autoCheck on", "backgroundCheck", "resume"}},
        {"without an updater the service is still resumed",
         false,
         "https://updates.example/feed.xml",
         {"analytics 00000000-0000-0000-0000-000000000000 2 usage+crash", "updaterForBundle none", "resume"}},
        {"the user's analytics switch off: no service is started",
         false,
         "https://updates.example/feed.xml",
         {"analytics 00000000-0000-0000-0000-000000000000 0 other", "updaterForBundle none", "resume"},
         false},
    };
    for (auto& c : cases) {
        test::LogCapture capture;
        Launch l;
        l.giveUpdater = c.updater;
        l.feed = c.feed;
        l.analyticsEnabled = c.analytics;
        auto delegate = l.make();
        onMain([&] { delegate->didStart(); });
        EXPECT_EQ(l.journal.calls, c.expected) << c.what;
        auto messages = capture.messages();
        // An assertion rather than an expectation, because the next lines index the first two
        // messages. Further messages may follow them.
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[0], "did finish launching helper app");
        EXPECT_EQ(messages[1], "did start helper app");
    }
}

TEST(Agent, MainApplicationBundleIsFourLevelsUp) {
    test::TempDir tmp;
    // Four steps up from Agent.app pass D, C and B and end at A, so A is expected as the main
    // application bundle.
    auto agent = tmp / "A" / "B" / "C" / "D" / "Agent.app";
    std::filesystem::create_directories(agent / "Contents");
    Launch l;
    l.ownBundle = bundle::Bundle::at(agent);
    auto delegate = l.make();

    // Nothing at /A yet... it exists as a folder, so it opens.
    EXPECT_EQ(delegate->relaunchPathForUpdate(), (tmp / "A").string());
    EXPECT_EQ(delegate->mainApplicationBundle()->directory(), tmp / "A");

    // Looked up afresh every time: gone now.
    std::filesystem::rename(tmp / "A", tmp / "moved");
    EXPECT_EQ(delegate->relaunchPathForUpdate(), std::nullopt);
    delegate->onRelaunchForUpdate(); // nothing to end, nothing breaks

    // No own bundle: none.
    Launch none;
    EXPECT_EQ(none.make()->relaunchPathForUpdate(), std::nullopt);
}

TEST(Agent, UpdateFoundAndClientRequestsLeadToTheInteractiveCheckOnMain) {
    Launch l;
    auto delegate = l.make();
    onMain([&] { delegate->didStart(); });
    // Drops the launch calls, so the sizes checked below count interactive checks alone.
    l.journal.calls.clear();

    // No queue is served between this call and the check after it, so the updater has to be
    // reached synchronously here, unlike the client's request further down.
    delegate->onUpdateFound(*l.updater, updater::UpdateItem{});
    EXPECT_EQ(l.journal.calls, std::vector<std::string>{"interactiveCheck"});

    // A client's CheckForUpdates hops to the main queue before it reaches the updater.
    test::TempDir tmp;
    suite::SuiteDefaults suite(tmp / "suite.plist");
    test::FakeClock clock;
    core::ConnectionCenter::Environment env;
    env.deviceProviders = [] { return std::vector<std::shared_ptr<devices::DeviceProvider>>{}; };
    env.preferences = std::make_shared<suite::PreferencesCenter>(suite);
    env.clock = &clock;
    env.mainQueue = &dispatch::mainQueue();
    auto center = core::ConnectionCenter::create(env);
    // The lambda owns a reference to the agent, so the agent lives at least as long as the handler
    // does.
    center->setInteractiveUpdateCheck([delegate] { delegate->requestInteractiveUpdateCheck(); });
    // Cleared so that a true value at the end can come only from the client's request.
    l.updater->interactiveOnMain = false;
    // A thread of its own stands for the client, so the request does not start on the main queue.
    // After the join the request has been made, but nobody has served the queue yet.
    std::thread client([&] { center->checkForUpdates(); });
    client.join();
    EXPECT_EQ(l.journal.calls.size(), 1u); // not yet: it waits for the main queue
    // An empty function is enough: the client's task was queued earlier, so it runs before this
    // one stops the queue.
    onMain([] {});
    EXPECT_EQ(l.journal.calls.size(), 2u);
    EXPECT_TRUE(l.updater->interactiveOnMain);

    // Without an updater a request does nothing.
    Launch without;
    without.giveUpdater = false;
    auto bare = without.make();
    onMain([&] {
        bare->didStart();
        bare->requestInteractiveUpdateCheck();
    });
    // With "resume" still the last entry, the request added nothing after the launch sequence.
    EXPECT_EQ(without.journal.calls.back(), "resume");
}

// Before an update's swap the oldest running main application is asked to end and has the grace
// to do it; one that ignores the request is killed once the grace has passed. Later ones are left.
TEST(Agent, UpdateEndsOnlyTheOldestMainApplicationGentlyFirst) {
    test::TempDir tmp;
    auto main = tmp / "Main.app";
    makeBundle(main, "com.example.test.main");
    // The main executable is a copy of sleep, so its processes show it as /proc/<pid>/exe.
    test::writeFile(main / "Contents" / "Info.plist",
                    "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.test.main</string>"
                    "<key>CFBundleExecutable</key><string>main</string></dict></plist>");
    std::filesystem::create_directories(main / "Contents" / "MacOS");
    std::filesystem::copy_file("/bin/sleep", main / "Contents" / "MacOS" / "main");

    // An ignored signal stays ignored across exec: that program never ends on SIGTERM.
    auto spawn = [&](bool ignoresTerm) {
        pid_t pid = fork();
        if (pid == 0) {
            // Has to be set before exec, since the program run afterwards is plain sleep and
            // installs no handler itself.
            if (ignoresTerm) signal(SIGTERM, SIG_IGN);
            std::string exe = (main / "Contents" / "MacOS" / "main").string();
            // Thirty seconds outlasts a round of the test, yet a process left over from a failed
            // assertion still ends by itself.
            execl(exe.c_str(), exe.c_str(), "30", nullptr);
            // Reached only if exec failed. _exit skips the exit handlers and buffered output that
            // the child copied from the test process.
            _exit(127);
        }
        return pid;
    };
    // Short enough for a quick test, long enough to tell an immediate end from one that waited.
    constexpr auto kGrace = std::chrono::milliseconds(600);
    struct Case {
        const char* name;
        bool ignoresTerm;
        int endedBy;
        bool waitsTheGrace;
    };
    for (auto c : {Case{"ends on SIGTERM", false, SIGTERM, false}, Case{"ignores SIGTERM", true, SIGKILL, true}}) {
        SCOPED_TRACE(c.name);
        const auto exe = main / "Contents" / "MacOS" / "main";
        pid_t first = spawn(c.ignoresTerm);
        // Between fork and exec the child still shows the test binary as its executable and would
        // not be taken for the application, so the test waits until the copy is running.
        ASSERT_TRUE(test::waitForExec(first, exe));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // oldest first: a later start
        pid_t second = spawn(false);
        ASSERT_TRUE(test::waitForExec(second, exe));

        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(updater::endRunningApplication(main, kGrace));
        auto took = std::chrono::steady_clock::now() - started;

        int status = 0;
        // The test is the parent, so the ended process keeps its status until it is collected
        // here. That status names the signal that ended it.
        EXPECT_EQ(waitpid(first, &status, 0), first);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endedBy) << status;
        // The process that obeys SIGTERM must let the call return in under 600 ms; for the one
        // that ignores it, SIGKILL may come only after the full 600 ms.
        EXPECT_EQ(took >= kGrace, c.waitsTheGrace);
        // With WNOHANG, zero means the child exists and has not changed state.
        EXPECT_EQ(waitpid(second, &status, WNOHANG), 0); // still running
        // Ended and collected, so that the next round's oldest process is its own first one and
        // the check after the loop finds nothing running.
        kill(second, SIGKILL);
        waitpid(second, &status, 0);
    }
    EXPECT_FALSE(updater::endRunningApplication(main, kGrace)) << "nothing runs";
    EXPECT_EQ(updater::kApplicationEndGrace, std::chrono::seconds(5));
}

// Which clients keep their place in a crowd, by the file their process runs.
TEST(Agent, ClientsOfTheMainApplicationAndOfAmporaCtlAreKnownByTheirExecutable) {
    using Standing = core::Client::Standing;
    const agent::ClientAcceptance::KnownPrograms known{"/opt/Ampora.app", "/usr/bin/ampora-ctl"};
    // The main application is matched by whole path components below its bundle:
    // /opt/Ampora.app2/... shares the leading text but stays ordinary, and so does the bundle
    // folder itself. The control program is matched by its full path, so the same file name under
    // /tmp does not count.
    const std::vector<std::pair<std::filesystem::path, Standing>> cases = {
        {"/opt/Ampora.app/Contents/MacOS/ampora", Standing::mainApplication},
        {"/opt/Ampora.app/Contents/Library/LoginItems/AmporaHelper.app/Contents/MacOS/tool", Standing::mainApplication},
        {"/opt/Ampora.app", Standing::ordinary},
        {"/opt/Ampora.app2/Contents/MacOS/ampora", Standing::ordinary},
        {"/opt/Ampora", Standing::ordinary},
        {"/usr/bin/ampora-ctl", Standing::control},
        {"/tmp/ampora-ctl", Standing::ordinary},
        {"/usr/bin/python3.11", Standing::ordinary},
    };
    for (auto& [executable, standing] : cases)
        EXPECT_EQ(agent::ClientAcceptance::standingOfExecutable(executable, known), standing) << executable;
    // An agent outside a main bundle knows no main application.
    EXPECT_EQ(agent::ClientAcceptance::standingOfExecutable("/opt/x", {"", "/usr/bin/ampora-ctl"}), Standing::ordinary);
}
