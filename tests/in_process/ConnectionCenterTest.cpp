#include "adapters/suite/PreferencesCenter.h"
#include "adapters/suite/SuiteDefaults.h"
#include "base/log/Log.h"
#include "core/ConnectionCenter.h"
#include "tests/in_process/Fakes.h"
#include "tests/TempDir.h"
#include "tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace ampora;
using test::device;

namespace {

// An observer whose answer to replyWithDevices is set by the test.
class ScriptedObserver final : public devices::DeviceObserver {
public:
    std::optional<std::vector<devices::ConcreteDevice>> answerDevices;
    std::optional<Error> answerError;
    void replyWithDevices(const devices::DevicesReply& handler) const override {
        handler(answerDevices, answerError);
    }
};

// Hands out a fixed list.
class ListObserver final : public devices::DeviceObserver {
public:
    devices::DeviceList devices;
    devices::DeviceList allConnectedDevices() const override { return devices; }
};

// A client that keeps what it is pushed; a push fails when failWith is set.
class FakeClient final : public core::Client {
public:
    FakeClient(std::string name, std::chrono::steady_clock::time_point heard, int pid = 0,
               Standing standing = Standing::ordinary)
        : name_(std::move(name)), heard_(heard), pid_(pid), standing_(standing) {}
    const std::string& name() const override { return name_; }
    std::string description() const override { return "<fake " + name_ + ">"; }
    std::chrono::steady_clock::time_point lastHeard() const override { return heard_; }
    void heardFrom() override { heard_ = std::chrono::steady_clock::now(); }
    Standing standing() const override { return standing_; }
    int processIdentifier() const override { return pid_; }
    void didUpdateDevices(const devices::SharedDevices& devices, const PushFailed& failed) override {
        std::lock_guard lock(mutex_);
        pushes_.push_back(devices);
        if (failWith && failed) failed(*failWith);
    }
    void setInvalidationHandler(std::function<void()> handler) override { invalidation_ = std::move(handler); }
    void invalidate() override {
        ended = true;
        if (auto handler = std::move(invalidation_)) handler();
    }
    std::vector<devices::SharedDevices> pushes() {
        std::lock_guard lock(mutex_);
        return pushes_;
    }

    std::optional<Error> failWith;
    bool ended = false;

private:
    const std::string name_;
    std::chrono::steady_clock::time_point heard_;
    const int pid_;
    const Standing standing_;
    std::function<void()> invalidation_;
    std::mutex mutex_;
    std::vector<devices::SharedDevices> pushes_;
};

struct Fixture {
    test::TempDir tmp;
    suite::SuiteDefaults suite{tmp / "suite.plist"};
    test::FakeClock clock;
    std::shared_ptr<test::FakeDeviceProvider> provider = std::make_shared<test::FakeDeviceProvider>();
    std::vector<std::string> posted;
    std::shared_ptr<devices::DeviceObserver> observer;

    core::ConnectionCenter::Environment environment() {
        core::ConnectionCenter::Environment env;
        env.makeDeviceObserver = [this] { return observer ? observer : devices::DeviceObserver::init(); };
        env.deviceProviders = [this] {
            return std::vector<std::shared_ptr<devices::DeviceProvider>>{provider};
        };
        env.preferences = std::make_shared<suite::PreferencesCenter>(suite);
        env.clock = &clock;
        env.postLowBatteryNotification = [this](const devices::Device& d, std::function<void(bool)>) {
            posted.push_back(d.identifier());
        };
        return env;
    }
};

// A report as the observer makes it: on the observer's queue, which owns the report's state.
void report(core::ConnectionCenter& center, devices::DeviceObserver& observer) {
    center.deviceObserver().queue().sync([&] { center.deviceObserverDidUpdateDevices(observer); });
}

} // namespace

TEST(ConnectionCenter, StartsTheObserverWithItsProviders) {
    test::LogCapture capture;
    Fixture f;
    auto center = core::ConnectionCenter::create(f.environment());
    EXPECT_TRUE(capture.contains("did start device observer with device providers [Fake]"));

    auto env = f.environment();
    env.deviceProviders = [] { return std::vector<std::shared_ptr<devices::DeviceProvider>>{}; };
    auto empty = core::ConnectionCenter::create(env);
    EXPECT_TRUE(capture.contains("did start device observer with device providers []"));
}

TEST(ConnectionCenter, DevicesAreThePassedThroughAnswerOfTheObserver) {
    struct Case {
        const char* what;
        std::optional<std::vector<devices::ConcreteDevice>> devices;
        std::optional<Error> error;
    } cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"empty", std::vector<devices::ConcreteDevice>{}, std::nullopt},
        {"a list", std::vector{device("b", "B", 90), device("a", "A", 5, true)}, std::nullopt},
        {"an error with a list", std::vector{device("a", "A", 5)}, Error{"com.example", 7, "it broke"}},
        {"an error alone", std::nullopt, Error{"com.example", -1, "no devices"}},
    };
    for (auto& c : cases) {
        test::LogCapture capture;
        Fixture f;
        auto scripted = std::make_shared<ScriptedObserver>();
        scripted->answerDevices = c.devices;
        scripted->answerError = c.error;
        f.observer = scripted;
        auto center = core::ConnectionCenter::create(f.environment());
        int answers = 0;
        center->replyWithDevices([&](auto devices, auto error) {
            ++answers;
            EXPECT_EQ(devices, c.devices) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
        });
        EXPECT_EQ(answers, 1) << c.what;
    }
}

TEST(ConnectionCenter, AcceptedClientsAreFoundByNameUntilTheyEnd) {
    test::LogCapture capture;
    Fixture f;
    auto center = core::ConnectionCenter::create(f.environment());
    auto now = std::chrono::steady_clock::now();
    auto a = std::make_shared<FakeClient>(":1.1", now), b = std::make_shared<FakeClient>(":1.2", now);
    center->acceptClient(a);
    center->acceptClient(b);
    EXPECT_EQ(center->connectionNamed(":1.1"), a);
    EXPECT_EQ(center->connectionNamed(":1.2"), b);
    EXPECT_EQ(center->connectionNamed(":1.3"), nullptr);

    a->invalidate();
    EXPECT_EQ(center->connectionNamed(":1.1"), nullptr);
    EXPECT_EQ(center->connectionsSnapshot(), std::vector<std::shared_ptr<core::Client>>{b});
    EXPECT_TRUE(capture.contains("connection was invalidated: <fake :1.1>"));
    // The same name again is a new client.
    auto again = std::make_shared<FakeClient>(":1.1", now);
    center->acceptClient(again);
    EXPECT_EQ(center->connectionNamed(":1.1"), again);
    EXPECT_EQ(capture.count("did accept new connection: <fake :1.1>"), 2u);
}

// A crowd of silent clients never locks out a new one: past the bound, each new client takes the
// place of the one heard from least recently, which is told that it has ended.
TEST(ConnectionCenter, AFullRegistryDropsTheClientHeardFromLeastRecently) {
    test::LogCapture capture;
    Fixture f;
    auto center = core::ConnectionCenter::create(f.environment());
    auto start = std::chrono::steady_clock::now() - std::chrono::minutes(5);
    std::vector<std::shared_ptr<FakeClient>> crowd;
    for (int i = 0; i < 70; ++i) {
        crowd.push_back(std::make_shared<FakeClient>(":1." + std::to_string(i), start + std::chrono::seconds(i)));
        // The first one speaks again before the registry fills: not among the least recent then.
        if (i == 63) crowd[0]->heardFrom();
        center->acceptClient(crowd.back());
    }
    EXPECT_EQ(center->connectionsSnapshot().size(), core::ConnectionCenter::kMaxClients);
    std::vector<std::string> dropped, expected;
    for (auto& message : capture.messages())
        if (message.starts_with("too many clients: dropped ")) dropped.push_back(message);
    for (int i = 1; i <= 6; ++i) {
        expected.push_back("too many clients: dropped <fake :1." + std::to_string(i) + ">, heard from least recently");
        EXPECT_TRUE(crowd[i]->ended) << i;
        EXPECT_EQ(center->connectionNamed(crowd[i]->name()), nullptr) << i;
    }
    EXPECT_EQ(dropped, expected);
    for (int i : {0, 7, 69}) {
        EXPECT_FALSE(crowd[i]->ended) << i;
        EXPECT_EQ(center->connectionNamed(crowd[i]->name()), crowd[i]) << i;
    }
}

// Which client gives its place to a newcomer when the registry is full: one of the lowest standing
// present, of the process that holds the most places, heard from least recently; between
// processes that hold as many, the one heard from least recently gives. A client of unknown
// process is a peer of its own.
TEST(ConnectionCenter, AFullRegistryMakesRoomFromThePeerHoldingTheMostPlaces) {
    using Standing = core::Client::Standing;
    // count clients of process pid (0: each of unknown process) at standing, heard from at
    // first, first + 1 s, ...
    struct Group {
        int count, pid;
        Standing standing;
        int first;
    };
    struct Case {
        const char* what;
        std::vector<Group> groups;
        std::pair<int, int> dropped; // group, member
        const char* why;
    };
    const auto ordinary = Standing::ordinary, control = Standing::control, main = Standing::mainApplication;
    const std::vector<Case> cases = {
        {"a crowd from one process after the main application", {{1, 10, main, 0}, {63, 20, ordinary, 100}},
         {1, 0}, "of process 20 holding 63 places"},
        {"the main application was heard from last of all", {{1, 10, ordinary, 0}, {63, 20, ordinary, 100}},
         {1, 0}, "of process 20 holding 63 places"},
        {"the process with the most places, though heard from lately", {{24, 30, ordinary, 0}, {40, 20, ordinary, 100}},
         {1, 0}, "of process 20 holding 40 places"},
        {"as many places: the process heard from least recently", {{32, 20, ordinary, 100}, {32, 30, ordinary, 0}},
         {1, 0}, "of process 30 holding 32 places"},
        {"clients of unknown process are peers of their own", {{62, 0, ordinary, 0}, {2, 20, ordinary, 100}},
         {1, 0}, "of process 20 holding 2 places"},
        {"single peers: the one heard from least recently", {{1, 10, main, 0}, {63, 0, ordinary, 100}},
         {1, 0}, "heard from least recently"},
        {"ordinary clients give first", {{1, 10, main, 0}, {62, 0, control, 10}, {1, 50, ordinary, 500}},
         {2, 0}, "heard from least recently"},
        {"only protected clients: control ones give", {{1, 10, main, 0}, {63, 0, control, 10}}, {1, 0},
         "heard from least recently"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture capture;
        Fixture f;
        auto center = core::ConnectionCenter::create(f.environment());
        auto start = std::chrono::steady_clock::now() - std::chrono::hours(1);
        std::vector<std::vector<std::shared_ptr<FakeClient>>> groups;
        int n = 0;
        for (const auto& g : c.groups) {
            auto& clients = groups.emplace_back();
            for (int i = 0; i < g.count; ++i) {
                clients.push_back(std::make_shared<FakeClient>(":1." + std::to_string(n++),
                                                               start + std::chrono::seconds(g.first + i), g.pid,
                                                               g.standing));
                center->acceptClient(clients.back());
            }
        }
        ASSERT_EQ(center->connectionsSnapshot().size(), core::ConnectionCenter::kMaxClients);
        auto newcomer = std::make_shared<FakeClient>(":1.99", std::chrono::steady_clock::now(), 20);
        center->acceptClient(newcomer);

        auto& dropped = groups[c.dropped.first][c.dropped.second];
        EXPECT_TRUE(dropped->ended);
        EXPECT_TRUE(capture.contains("too many clients: dropped " + dropped->description() + ", " + c.why));
        auto messages = capture.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("too many clients: dropped"); }),
                  1);
        EXPECT_EQ(center->connectionNamed(":1.99"), newcomer);
        EXPECT_EQ(center->connectionsSnapshot().size(), core::ConnectionCenter::kMaxClients);
    }
}

// Every registered client is sent the report's one list; a push that fails costs one error line
// and holds back nobody; a client that has ended is sent nothing.
TEST(ConnectionCenter, AReportIsPushedToEveryRegisteredClient) {
    test::LogCapture capture;
    Fixture f;
    auto center = core::ConnectionCenter::create(f.environment());
    auto now = std::chrono::steady_clock::now();
    auto served = std::make_shared<FakeClient>(":1.1", now), failing = std::make_shared<FakeClient>(":1.2", now),
         ended = std::make_shared<FakeClient>(":1.3", now);
    failing->failWith = Error{"com.example", 3, "it broke"};
    for (auto& client : {served, failing, ended}) center->acceptClient(client);
    ended->invalidate();

    f.provider->set({device("m", "Mouse", 50), device("k", "Keys", 70, true)});
    report(*center, center->deviceObserver());
    center->connectionsSnapshot(); // the push was handed to the registry's queue before this

    ASSERT_EQ(served->pushes().size(), 1u);
    ASSERT_EQ(failing->pushes().size(), 1u);
    EXPECT_EQ(served->pushes()[0], failing->pushes()[0]); // one list for every client
    EXPECT_EQ(*served->pushes()[0], (std::vector{device("m", "Mouse", 50), device("k", "Keys", 70, true)}));
    EXPECT_TRUE(ended->pushes().empty());
    EXPECT_EQ(capture.count("error updating devices for remove delegate: it broke"), 1u);
}

TEST(ConnectionCenter, RegistryOperationsFromManyThreadsLoseNothing) {
    Fixture f;
    auto center = core::ConnectionCenter::create(f.environment());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string keep = "keep-" + std::to_string(t) + "-" + std::to_string(i);
                std::string drop = "drop-" + std::to_string(t) + "-" + std::to_string(i);
                center->registerConnection(keep, nullptr);
                center->registerConnection(drop, nullptr);
                center->unregisterConnection(drop);
                center->unregisterConnection("never-registered");
                center->connectionsSnapshot();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(center->connectionsSnapshot().size(), 8u * 200u);
}

TEST(ConnectionCenter, ChangeTestDecidesWhetherThePolicyRuns) {
    // Each case: two reports in a row; what the second report posts and what it leaves stored.
    auto low = [](std::string id) { return device(id, id, 10); };
    struct Case {
        const char* what;
        std::vector<devices::ConcreteDevice> first, second;
        bool globalSwitch;
        std::vector<std::string> postsOfSecond;
    } cases[] = {
        {"two empty reports", {}, {}, true, {}},
        {"same devices in the same state", {low("a"), low("b")}, {low("a"), low("b")}, true, {}},
        // Reordered: the policy runs for every device; both were low before, so neither posts
        // (interval aside).
        {"reordered devices count as a change", {low("a"), device("b", "b", 50)}, {device("b", "b", 50), low("a")},
         true, {}},
        {"one device more", {device("a", "a", 50)}, {device("a", "a", 50), low("c")}, true, {"c"}},
        {"global switch off: no policy", {device("a", "a", 50)}, {low("a")}, false, {}},
        {"a change runs the policy for every device", {device("a", "a", 50), device("b", "b", 50)},
         {low("a"), low("b")}, true, {"a", "b"}},
    };
    for (auto& c : cases) {
        Fixture f;
        auto observer = std::make_shared<ListObserver>();
        f.observer = observer;
        f.suite.update([&](suite::Plist&) { return false; });
        auto center = core::ConnectionCenter::create(f.environment());
        if (!c.globalSwitch) {
            test::writeFile(f.tmp / "suite.plist",
                            "<plist version=\"1.0\"><dict><key>notificationsEnabled</key><false/></dict></plist>");
        }
        auto list = [](const std::vector<devices::ConcreteDevice>& ds) {
            devices::DeviceList out;
            for (auto& d : ds) out.push_back(std::make_shared<devices::ConcreteDevice>(d));
            return out;
        };
        f.clock.set(1'000'000);
        observer->devices = list(c.first);
        report(*center, *observer);
        f.posted.clear();
        f.clock.set(1'000'000 + 10'000); // the interval never holds anything back here
        observer->devices = list(c.second);
        report(*center, *observer);
        EXPECT_EQ(f.posted, c.postsOfSecond) << c.what;
        // The snapshot is the new list, as read, and the stored levels are its levels.
        EXPECT_EQ(center->previousDeviceSnapshot(), observer->devices) << c.what;
        std::map<std::string, uint64_t> stored, reported;
        for (auto& entry : center->preferencesCenter().devicePreferenceEntries())
            stored[entry.deviceIdentifier] = entry.lastRecordedBatteryPercentageLevel;
        for (auto& d : c.second) reported[d.preferenceIdentifier()] = d.batteryLevel();
        for (auto& [identifier, level] : reported) EXPECT_EQ(stored[identifier], level) << c.what << " " << identifier;
    }
}

TEST(ConnectionCenter, ReportWritesEntriesAndPolicySeesThePreviousList) {
    test::LogCapture capture;
    Fixture f;
    auto center = core::ConnectionCenter::create(f.environment());
    f.clock.set(5000);
    f.provider->set({device("m", "Mouse", 25)});
    report(*center, center->deviceObserver());
    EXPECT_EQ(capture.count("did receive call to refresh devices"), 1u);
    EXPECT_EQ(capture.count("updating device preference entries"), 1u);
    ASSERT_EQ(center->preferencesCenter().devicePreferenceEntries().size(), 1u);

    // 25 -> 15: the policy finds the previous level (25), not the current one, and posts.
    f.provider->set({device("m", "Mouse", 15)});
    report(*center, center->deviceObserver());
    EXPECT_EQ(f.posted, std::vector<std::string>{"m"});
    EXPECT_EQ(center->preferencesCenter().devicePreferenceEntries()[0].lastRecordedBatteryPercentageLevel, 15u);

    // The same report again writes nothing and posts nothing.
    auto mtime = std::filesystem::last_write_time(f.tmp / "suite.plist");
    capture.clear();
    report(*center, center->deviceObserver());
    EXPECT_EQ(capture.count("updating device preference entries"), 0u);
    EXPECT_EQ(std::filesystem::last_write_time(f.tmp / "suite.plist"), mtime);
    EXPECT_EQ(f.posted.size(), 1u);
}

TEST(ConnectionCenter, ObserverReportsReachTheCenterOnTheObserverQueue) {
    Fixture f;
    auto center = core::ConnectionCenter::create(f.environment());
    f.provider->set({device("m", "Mouse", 50)}, /*report=*/true);
    // The snapshot is the report's, and belongs to the observer's queue.
    auto reported = [&] { return center->deviceObserver().queue().sync([&] { return center->previousDeviceSnapshot().size(); }); };
    for (int i = 0; i < 200 && reported() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(reported(), 1u);
}

// The post's answer comes back on another thread (the notification center's queue); only a
// post that found no server is taken back, on the observer's queue, and a server that appears
// later gets the device told once.
TEST(ConnectionCenter, PostThatFoundNoServerIsMadeAgainWhenAServerAppears) {
    struct Case {
        const char* what;
        bool foundNoServer;
        std::vector<std::string> postsWhenServerAppears;
    } cases[] = {
        {"no server", true, {"m"}},
        {"shown, or failed otherwise", false, {}},
    };
    for (auto& c : cases) {
        Fixture f;
        std::mutex mutex;
        std::vector<std::function<void(bool)>> completions;
        std::function<void()> serverAppeared;
        auto env = f.environment();
        env.postLowBatteryNotification = [&](const devices::Device& d, std::function<void(bool)> done) {
            std::lock_guard lock(mutex);
            f.posted.push_back(d.identifier());
            completions.push_back(std::move(done));
        };
        env.whenNotificationServerAppears = [&](std::function<void()> handler) { serverAppeared = std::move(handler); };
        auto center = core::ConnectionCenter::create(env);
        ASSERT_TRUE(serverAppeared) << c.what;
        auto settle = [&] { center->deviceObserver().queue().sync([] {}); };
        auto posted = [&] {
            std::lock_guard lock(mutex);
            return f.posted;
        };

        f.clock.set(1000);
        f.provider->set({device("m", "Mouse", 10)}, /*report=*/true);
        for (int i = 0; i < 500 && posted().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(posted().size(), 1u) << c.what;
        std::thread([&] { completions.at(0)(c.foundNoServer); }).join();
        settle();
        // Still low at the next report: not told again (already low), whatever the answer was.
        f.clock.set(1010);
        f.provider->set({device("m", "Mouse", 9)}, /*report=*/true);
        settle();
        settle();
        EXPECT_EQ(posted().size(), 1u) << c.what;

        f.clock.set(1020);
        std::thread(serverAppeared).join();
        settle();
        std::vector<std::string> expected{"m"};
        expected.insert(expected.end(), c.postsWhenServerAppears.begin(), c.postsWhenServerAppears.end());
        EXPECT_EQ(posted(), expected) << c.what;
        std::thread(serverAppeared).join(); // once only
        settle();
        EXPECT_EQ(posted(), expected) << c.what;

        // Answers and servers that come after the center has gone find nobody to tell.
        auto late = completions.back();
        center.reset();
        std::thread([&] {
            late(true);
            serverAppeared();
        }).join();
    }
}

// A battery whose kind UPower learns late, while it is low: the kind turns its switch on, and it
// is told as it would have been had its kind been known from the start. A switch the user turned
// on while the kind was unknown keeps the rule: it was already low at the previous report.
TEST(ConnectionCenter, AKindLearnedWhileLowTellsTheDeviceOnce) {
    using devices::DeviceKind;
    struct Case {
        const char* what;
        bool userTurnsItOn;
        std::vector<std::string> postsWhenTheKindComes;
    } cases[] = {
        {"the kind's default turns the switch on", false, {"b"}},
        {"the user turned the switch on before", true, {}},
    };
    for (auto& c : cases) {
        Fixture f;
        auto center = core::ConnectionCenter::create(f.environment());
        f.clock.set(1'000'000);
        f.provider->set({device("b", "Battery", 12, false, DeviceKind::unknown)});
        report(*center, center->deviceObserver());
        ASSERT_EQ(center->preferencesCenter().devicePreferenceEntries().size(), 1u) << c.what;
        EXPECT_FALSE(center->preferencesCenter().devicePreferenceEntries()[0].notificationsEnabled) << c.what;
        if (c.userTurnsItOn) {
            center->preferencesCenter().modifyDevicePreferenceEntries([](auto stored) {
                stored[0].notificationsEnabled = true;
                return std::optional(stored);
            });
            report(*center, center->deviceObserver()); // the same list: the policy does not run
        }
        EXPECT_EQ(f.posted, std::vector<std::string>{}) << c.what;

        f.clock.set(1'000'001);
        f.provider->set({device("b", "Battery", 12, false, DeviceKind::mouse)});
        report(*center, center->deviceObserver());
        EXPECT_TRUE(center->preferencesCenter().devicePreferenceEntries()[0].notificationsEnabled) << c.what;
        EXPECT_EQ(f.posted, c.postsWhenTheKindComes) << c.what;

        // Told once: the next reading while low is no new fall.
        f.provider->set({device("b", "Battery", 11, false, DeviceKind::mouse)});
        report(*center, center->deviceObserver());
        EXPECT_EQ(f.posted, c.postsWhenTheKindComes) << c.what;
    }
}
