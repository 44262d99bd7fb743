// The user notification service and the notification client under it, against a mock
// notification server on a private session bus.
#include "adapters/desktopnotifications/UserNotificationCenter.h"
#include "base/log/Log.h"
#include "adapters/desktopnotifications/KeptNotifications.h"
#include "adapters/desktopnotifications/NotificationClient.h"
#include "tests/private_buses/PrivateSessionBus.h"

#include "BuildSettings.h"
#include "tests/LogCapture.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace ampora;
using devices::ConcreteDevice;
using devices::DeviceKind;
using desktopnotifications::UserNotificationCenter;
using desktopnotifications::NotificationClient;
using desktopnotifications::NotificationContent;
using desktopnotifications::NotificationErrorCode;
using desktopnotifications::NotificationRequest;

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";

ConcreteDevice device(std::string identifier, std::string name, uint16_t batteryLevel) {
    return ConcreteDevice(std::move(identifier), name, batteryLevel, false, DeviceKind::mouse, "pref", name);
}

std::string sentLine(const std::string& identifier) {
    return "succesfully sent low battery notification for device " + identifier;
}

// One Notify as the server received it.
struct NotifyCall {
    std::string appName;
    uint32_t replacesId;
    std::string appIcon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, sdbus::Variant> hints;
    int32_t expireTimeout;
};

// What a completion received, and on which thread.
struct Answer {
    std::mutex mutex;
    int calls = 0;
    std::optional<Error> error;
    std::thread::id thread;

    UserNotificationCenter::Completion completion() {
        return [this](std::optional<Error> e) {
            std::lock_guard lock(mutex);
            ++calls;
            error = std::move(e);
            thread = std::this_thread::get_id();
        };
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override { bus = std::make_unique<test::PrivateSessionBus>(); }

    void TearDown() override {
        // Let answers in flight let go of the client, so that it closes here and not on its queue.
        if (center) test::waitUntil([&] { return center.use_count() <= 2; });
        service.reset();
        center.reset();
        connection.reset();
        bus.reset();
    }

    void startNotificationServer() { bus->startMock("notification_daemon", kServerName); }

    void openService() {
        connection = test::servedSessionConnection();
        center = NotificationClient::open(connection, record);
        ASSERT_TRUE(center);
        service = UserNotificationCenter::withNotificationCenter(center);
    }

    // Shows content under the identifier "update" and waits until the server has shown it.
    void postUpdate(const NotificationContent& content, NotificationClient::AnswerHandler answer = {}) {
        std::promise<void> shown;
        center->show(
            {"update", content},
            [&](std::optional<Error> error) {
                EXPECT_FALSE(error);
                shown.set_value();
            },
            std::move(answer));
        ASSERT_EQ(shown.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    bool waitForLine(const std::string& line, size_t times = 1) {
        return test::waitUntil([&] { return log.count(line) >= times; });
    }

    // The answers to post(), by device, in the order they came; shared with the completions,
    // which may come after the service is gone.
    struct Posts {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::optional<Error>>> answers;
        size_t answered(const std::string& identifier) {
            std::lock_guard lock(mutex);
            return std::count_if(answers.begin(), answers.end(), [&](auto& a) { return a.first == identifier; });
        }
    };

    // Posts the device's low-battery notification; its completion is recorded in posts.
    void post(const ConcreteDevice& d) {
        service->postLowBatteryNotification(d, [posts = posts, identifier = d.identifier()](std::optional<Error> e) {
            std::lock_guard lock(posts->mutex);
            posts->answers.emplace_back(identifier, std::move(e));
        });
    }

    // Waits until the device's posts have been answered that many times, and each without an error:
    // the server has shown them, and the client has its number for them.
    bool waitForShown(const std::string& identifier, size_t times = 1) {
        bool answered = test::waitUntil([&] { return posts->answered(identifier) >= times; });
        std::lock_guard lock(posts->mutex);
        for (auto& [id, error] : posts->answers)
            EXPECT_FALSE(error) << id << ": " << error->localizedDescription;
        return answered;
    }

    size_t linesStartingWith(const std::string& prefix) {
        auto messages = log.messages();
        return std::count_if(messages.begin(), messages.end(), [&](auto& m) { return m.rfind(prefix, 0) == 0; });
    }

    std::vector<NotifyCall> notifyCalls() {
        std::vector<NotifyCall> calls;
        for (auto& args : bus->methodCalls(kServerName, kServerPath, "Notify")) {
            EXPECT_EQ(args.size(), 8u);
            if (args.size() != 8) continue;
            calls.push_back({args[0].get<std::string>(), args[1].get<uint32_t>(), args[2].get<std::string>(),
                             args[3].get<std::string>(), args[4].get<std::string>(),
                             args[5].get<std::vector<std::string>>(),
                             args[6].get<std::map<std::string, sdbus::Variant>>(), args[7].get<int32_t>()});
        }
        return calls;
    }

    // The replaces_id of each Notify, by summary, in the order the server received them.
    std::map<std::string, std::vector<uint32_t>> replacedIdsBySummary() {
        std::map<std::string, std::vector<uint32_t>> out;
        for (auto& call : notifyCalls()) out[call.summary].push_back(call.replacesId);
        return out;
    }

    void emitActionInvoked(uint32_t notificationId, const std::string& actionKey) {
        bus->emitSignal(kServerName, kServerPath, kServerName, "ActionInvoked", "us",
                        {sdbus::Variant(notificationId), sdbus::Variant(actionKey)});
    }

    // The agent stops and starts again: a new client, on the same bus (and server).
    void restartAgent() {
        service.reset();
        std::weak_ptr<NotificationClient> weak = center;
        center.reset();
        ASSERT_TRUE(test::waitUntil([&] { return weak.expired(); }));
        openService();
    }

    test::LogCapture log;
    test::TempDir state;
    std::filesystem::path record = state / "low-battery-notifications";
    std::shared_ptr<Posts> posts = std::make_shared<Posts>();
    std::unique_ptr<test::PrivateSessionBus> bus;
    std::shared_ptr<ampora::bus::BusConnection> connection; // the agent's session-bus connection
    std::shared_ptr<NotificationClient> center;
    std::shared_ptr<UserNotificationCenter> service;
};

TEST_F(NotificationsTest, PostAsksForAuthorizationThenSendsNotifyAndLogsEachStep) {
    startNotificationServer();
    openService();

    service->postLowBatteryNotification(device("dev-1", "Keyboard", 15));
    ASSERT_TRUE(waitForLine(sentLine("dev-1")));

    std::vector<std::pair<log::Level, std::string>> lines;
    for (auto& r : log.records()) {
        EXPECT_NE(r.level, log::Level::error) << r.message;
        if (r.message.find("dev-1") != std::string::npos) lines.emplace_back(r.level, r.message);
    }
    std::vector<std::pair<log::Level, std::string>> expected = {
        {log::Level::debug, "posting low battery notification for device dev-1"},
        {log::Level::debug, "adding notification request dev-1"},
        {log::Level::debug, "succesfully added notification request dev-1"},
        {log::Level::info, "succesfully sent low battery notification for device dev-1"},
    };
    EXPECT_EQ(lines, expected);

    EXPECT_EQ(bus->methodCalls(kServerName, kServerPath, "GetCapabilities").size(), 1u);
    auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), 1u);
    auto& call = calls[0];
    EXPECT_EQ(call.appName, build::kMainApplicationName);
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.appIcon, "input-mouse"); // the kind's icon (the test device is a mouse)
    EXPECT_EQ(call.summary, "Low Battery on Keyboard");
    EXPECT_EQ(call.body, "15% of battery remaining");
    EXPECT_EQ(call.actions, (std::vector<std::string>{"default", ""}));
    ASSERT_EQ(call.hints.size(), 3u); // the default sound is no hint
    ASSERT_TRUE(call.hints.count("category") && call.hints.count("urgency"));
    EXPECT_EQ(call.hints["category"].get<std::string>(), "device");
    EXPECT_EQ(call.hints["urgency"].peekValueType(), "y");
    EXPECT_EQ(call.hints["urgency"].get<uint8_t>(), 1); // normal above 5 percent
    ASSERT_TRUE(call.hints.count("desktop-entry"));
    EXPECT_EQ(call.hints["desktop-entry"].peekValueType(), "s");
    EXPECT_EQ(call.hints["desktop-entry"].get<std::string>(), build::mainApplicationBundleIdentifier);
    EXPECT_EQ(call.expireTimeout, -1);
}

TEST_F(NotificationsTest, TitleAndSubtitleComeFromTheDevice) {
    startNotificationServer();
    openService();

    // A device that gives only a coarse level is told that level in words, not its stand-in number.
    auto coarse = [](std::string id, std::string name, uint16_t standIn, devices::BatteryLevelKind kind) {
        auto d = device(std::move(id), std::move(name), standIn);
        d.setBatteryLevelKind(kind);
        return d;
    };
    struct Case {
        ConcreteDevice device;
        std::string title;
        std::string subtitle;
        uint8_t urgency;
    } cases[] = {
        {device("empty", "Mouse", 0), "Low Battery on Mouse", "0% of battery remaining", 2},
        {device("full", "Trackpad", 100), "Low Battery on Trackpad", "100% of battery remaining", 1},
        {device("nameless", "", 7), "Low Battery on ", "7% of battery remaining", 1},
        {device("wide", "Clé \"Ünïcode\" 12", 20), "Low Battery on Clé \"Ünïcode\" 12", "20% of battery remaining", 1},
        {coarse("pad", "Pad", 10, devices::BatteryLevelKind::low), "Low Battery on Pad", "Battery level is low", 1},
        {coarse("pen", "Pen", 10, devices::BatteryLevelKind::critical), "Low Battery on Pen", "Battery level is critical",
         2},
    };
    for (auto& c : cases) post(c.device);
    for (auto& c : cases) ASSERT_TRUE(waitForShown(c.device.identifier())) << c.device.identifier();

    auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), std::size(cases));
    for (auto& c : cases) {
        auto found = std::find_if(calls.begin(), calls.end(), [&](auto& call) { return call.summary == c.title; });
        ASSERT_NE(found, calls.end()) << c.title;
        EXPECT_EQ(found->body, c.subtitle) << c.title;
        EXPECT_EQ(found->hints["urgency"].get<uint8_t>(), c.urgency) << c.title;
        EXPECT_EQ(found->replacesId, 0u) << c.title; // each device is a notification of its own
    }
}

TEST_F(NotificationsTest, OneNotificationPerDeviceUntilTheServerClosesIt) {
    startNotificationServer();
    openService();
    auto a = device("dev-a", "Mouse", 12);
    auto b = device("dev-b", "Keyboard", 9);

    // Back to back: the second post for A must wait for the server's id of the first.
    post(a);
    post(a);
    post(b);
    ASSERT_TRUE(waitForShown("dev-a", 2));
    ASSERT_TRUE(waitForShown("dev-b"));

    // The mock numbers new notifications from 1 and keeps the number of one it replaces: A's
    // notification is 1, B's is 2.
    EXPECT_EQ(replacedIdsBySummary(), (std::map<std::string, std::vector<uint32_t>>{
                                          {"Low Battery on Mouse", {0, 1}}, {"Low Battery on Keyboard", {0}}}));

    // Once the server has closed A's notification, A's next post is a new notification; B's
    // is still replaced.
    bus->emitSignal(kServerName, kServerPath, kServerName, "NotificationClosed", "uu",
                    {sdbus::Variant(uint32_t{1}), sdbus::Variant(uint32_t{2})});
    post(a);
    post(b);
    ASSERT_TRUE(waitForShown("dev-a", 3));
    ASSERT_TRUE(waitForShown("dev-b", 2));
    EXPECT_EQ(replacedIdsBySummary(), (std::map<std::string, std::vector<uint32_t>>{
                                          {"Low Battery on Mouse", {0, 1, 0}}, {"Low Battery on Keyboard", {0, 2}}}));
}

TEST_F(NotificationsTest, PendingPostKeepsTheServiceAlive) {
    startNotificationServer();
    openService();
    std::weak_ptr<NotificationClient> weakCenter = center;

    post(device("dev-1", "Mouse", 5));
    service.reset();
    center.reset();
    ASSERT_TRUE(waitForShown("dev-1"));
    EXPECT_EQ(notifyCalls().size(), 1u);
    // Once answered, nothing holds the center any more.
    EXPECT_TRUE(test::waitUntil([&] { return weakCenter.expired(); }));
}

TEST_F(NotificationsTest, NoNotificationServerIsAnAuthorizationError) {
    openService();

    service->postLowBatteryNotification(device("dev-1", "Mouse", 5));
    Answer answer;
    service->addRequest({"direct", NotificationContent()}, answer.completion());

    const std::string prefix = "error requesting notification authorization: ";
    ASSERT_TRUE(test::waitUntil([&] { return linesStartingWith(prefix) == 2 && answer.count() == 1; }));
    {
        std::lock_guard lock(answer.mutex);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain, "org.freedesktop.DBus.Error.ServiceUnknown");
        EXPECT_TRUE(desktopnotifications::isNoServerError(*answer.error));
        EXPECT_EQ(answer.error->code, static_cast<int64_t>(NotificationErrorCode::authorizationFailed));
        EXPECT_FALSE(answer.error->localizedDescription.empty());
        EXPECT_EQ(log.count(prefix + answer.error->localizedDescription), 2u);
        EXPECT_NE(answer.thread, std::this_thread::get_id()); // answered on the client's queue
    }
    for (auto& r : log.records()) {
        if (r.message.rfind(prefix, 0) == 0) {
            EXPECT_EQ(r.level, log::Level::error);
        }
    }
    EXPECT_EQ(linesStartingWith("succesfully"), 0u);
    EXPECT_EQ(linesStartingWith("error adding notification request"), 0u);
}

TEST_F(NotificationsTest, RefusedSubmissionIsLoggedAndNotRetried) {
    startNotificationServer();
    bus->addMethod(kServerName, kServerPath, kServerName, "Notify", "susssasa{sv}i", "u",
                   "raise dbus.exceptions.DBusException('notifications are disabled', "
                   "name='org.freedesktop.Notifications.Error.Disabled')");
    openService();

    service->postLowBatteryNotification(device("dev-1", "Mouse", 5));
    ASSERT_TRUE(waitForLine("error adding notification request: notifications are disabled"));
    EXPECT_EQ(log.records().back().level, log::Level::error);
    EXPECT_EQ(linesStartingWith("succesfully"), 0u);
    EXPECT_EQ(linesStartingWith("error requesting"), 0u);
    EXPECT_EQ(bus->methodCalls(kServerName, kServerPath, "Notify").size(), 1u);

    // A later post for the same device is a new attempt, not a replacement of the refused one.
    bus->addMethod(kServerName, kServerPath, kServerName, "Notify", "susssasa{sv}i", "u", "ret = 7");
    post(device("dev-1", "Mouse", 4));
    ASSERT_TRUE(waitForShown("dev-1"));
    auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].replacesId, 0u);
}

TEST_F(NotificationsTest, ClickOnTheNotificationIsLoggedOnce) {
    startNotificationServer();
    openService();

    post(device("dev-a", "Mouse", 12));
    ASSERT_TRUE(waitForShown("dev-a"));

    // Another application's notification and an action we never offered are not responses.
    emitActionInvoked(99, "default");
    emitActionInvoked(1, "snooze");
    emitActionInvoked(1, "default");
    const std::string line = "did receive notification response <notification response default for request dev-a>";
    ASSERT_TRUE(waitForLine(line));
    EXPECT_EQ(log.records().back().level, log::Level::info);
    // Closing it is no response, and a click on a closed notification is nobody's.
    bus->emitSignal(kServerName, kServerPath, kServerName, "NotificationClosed", "uu",
                    {sdbus::Variant(uint32_t{1}), sdbus::Variant(uint32_t{2})});
    emitActionInvoked(1, "default");
    post(device("dev-b", "Keyboard", 9)); // a round trip after both
    ASSERT_TRUE(waitForShown("dev-b"));
    EXPECT_EQ(linesStartingWith("did receive notification response"), 1u);
}

// Another program on the bus, addressing signals straight to every connection, as dbus-daemon
// delivers them whatever the receiver's match rules say.
class Forger {
public:
    explicit Forger(const std::string& address) : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {}

    void send(const std::string& path, const std::string& interface, const std::string& member,
              const std::function<void(sdbus::Signal&)>& arguments) {
        auto object = sdbus::createObject(*connection_, path);
        for (auto& name : uniqueNames()) {
            auto signal = object->createSignal(interface, member);
            arguments(signal);
            signal.setDestination(name);
            object->emitSignal(signal);
        }
        uniqueNames(); // a round trip: the bus has passed on all of the above
    }
    std::string uniqueName() { return connection_->getUniqueName(); }

private:
    std::vector<std::string> uniqueNames() {
        std::vector<std::string> names;
        sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus")
            ->callMethod("ListNames")
            .onInterface("org.freedesktop.DBus")
            .storeResultsTo(names);
        std::erase_if(names, [&](auto& n) { return n[0] != ':' || n == connection_->getUniqueName(); });
        return names;
    }

    std::unique_ptr<sdbus::IConnection> connection_;
};

TEST_F(NotificationsTest, SignalsCountOnlyFromTheServer) {
    startNotificationServer();
    openService();
    std::atomic<int> appeared = 0;
    service->setNotificationServerAppearedHandler([&] { ++appeared; });
    auto a = device("dev-a", "Mouse", 12);
    post(a);
    ASSERT_TRUE(waitForShown("dev-a")); // the server shows it as notification 1

    // A forger claims the server's name, then clicks and closes every small id.
    Forger forger(bus->address());
    std::string mockOwner;
    sdbus::createProxy(bus->client(), "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kServerName))
        .storeResultsTo(mockOwner);
    forger.send("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", [&](sdbus::Signal& s) {
        s << std::string(kServerName) << mockOwner << forger.uniqueName();
    });
    for (uint32_t id = 0; id <= 16; ++id)
        forger.send(kServerPath, kServerName, "ActionInvoked",
                    [&](sdbus::Signal& s) { s << id << std::string("default"); });

    // The server's own click, sent after all of that, is the only response.
    emitActionInvoked(1, "default");
    const std::string line = "did receive notification response <notification response default for request dev-a>";
    ASSERT_TRUE(waitForLine(line));

    // A forged closing leaves the notification in place: the next post replaces it.
    for (uint32_t id = 0; id <= 16; ++id)
        forger.send(kServerPath, kServerName, "NotificationClosed", [&](sdbus::Signal& s) { s << id << uint32_t{2}; });
    post(a);
    ASSERT_TRUE(waitForShown("dev-a", 2)); // every signal before it has been handled by now
    EXPECT_EQ(replacedIdsBySummary(), (std::map<std::string, std::vector<uint32_t>>{{"Low Battery on Mouse", {0, 1}}}));
    EXPECT_EQ(linesStartingWith("did receive notification response"), 1u);
    EXPECT_EQ(appeared, 0);
}

TEST_F(NotificationsTest, ServersThatComeLaterAreFollowed) {
    openService();
    std::atomic<int> appeared = 0;
    service->setNotificationServerAppearedHandler([&] { ++appeared; });
    Answer none;
    service->postLowBatteryNotification(device("dev-a", "Mouse", 12), none.completion());
    ASSERT_TRUE(test::waitUntil([&] { return none.count() == 1; }));
    {
        std::lock_guard lock(none.mutex);
        ASSERT_TRUE(none.error);
        EXPECT_TRUE(desktopnotifications::isNoServerError(*none.error)) << none.error->domain;
    }

    startNotificationServer();
    ASSERT_TRUE(test::waitUntil([&] { return appeared == 1; }));
    Answer shown;
    service->postLowBatteryNotification(device("dev-a", "Mouse", 12), shown.completion());
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == 1; }));
    EXPECT_FALSE(shown.error);

    // That server goes and another one takes its place: its clicks count, and it is told.
    bus->stopMock(0);
    startNotificationServer();
    ASSERT_TRUE(test::waitUntil([&] { return appeared == 2; }));
    post(device("dev-b", "Keyboard", 9));
    ASSERT_TRUE(waitForShown("dev-b"));
    emitActionInvoked(1, "default");
    ASSERT_TRUE(waitForLine("did receive notification response <notification response default for request dev-b>"));
}

// With no session bus there is no notification client: the service says so once, as it is made,
// and drops every post.
TEST(NotificationsWithoutSessionBus, ServiceSaysSoOnceAndDropsPosts) {
    test::LogCapture log;
    auto service = UserNotificationCenter::withNotificationCenter(NotificationClient::open(nullptr, {}));
    ASSERT_TRUE(service);
    std::string off = std::string("cannot open a notification center for ") + build::mainApplicationBundleIdentifier +
                      "; low battery notifications are off";
    EXPECT_EQ(log.count(off), 1u);

    log.clear();
    service->postLowBatteryNotification(device("dev-1", "Mouse", 5));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"posting low battery notification for device dev-1"});

    Answer answer;
    service->addRequest({"direct", NotificationContent()}, answer.completion());
    EXPECT_EQ(answer.count(), 1);
    EXPECT_TRUE(answer.error);
}

} // namespace

// A content with actions of its own (the updater's): exactly those actions are offered and
// answer, once per notification; its closing answers too, and a notification that another
// request is replacing answers nothing.
TEST_F(NotificationsTest, OwnActionsAndDismissalAnswerOncePerNotification) {
    struct Responses {
        std::mutex mutex;
        std::vector<std::string> actions;
        std::vector<std::string> received() {
            std::lock_guard lock(mutex);
            return actions;
        }
    };
    startNotificationServer();
    openService();
    auto responses = std::make_shared<Responses>();
    auto post = [&](std::string title) {
        NotificationContent content;
        content.title = std::move(title);
        content.sound = desktopnotifications::NotificationSound::defaultSound;
        content.actions = {{"install", "Install"}, {"dismiss", "Not Now"}};
        postUpdate(content, [responses](const std::string& key) {
            std::lock_guard lock(responses->mutex);
            responses->actions.push_back("update " + key);
        });
    };
    const std::string dismissed = "update ";
    auto closed = [&](uint32_t id) {
        bus->emitSignal(kServerName, kServerPath, kServerName, "NotificationClosed", "uu",
                        {sdbus::Variant(id), sdbus::Variant(uint32_t{2})});
    };

    post("offer");
    auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"install", "Install", "dismiss", "Not Now"}));
    EXPECT_FALSE(calls[0].hints.count("suppress-sound"));
    emitActionInvoked(1, "default"); // not offered
    emitActionInvoked(1, "install");
    ASSERT_TRUE(test::waitUntil([&] { return responses->received().size() == 1; }));
    closed(1); // answered already
    emitActionInvoked(1, "dismiss");
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // both reach the client first

    post("offer again"); // the first one is closed: a new notification, 2
    closed(2);
    ASSERT_TRUE(test::waitUntil([&] { return responses->received().size() == 2; }));
    post("offer once more"); // 3
    post("offer replaced"); // takes the place of 3, and keeps its number
    EXPECT_EQ(replacedIdsBySummary()["offer replaced"], std::vector<uint32_t>{3});
    emitActionInvoked(3, "dismiss");
    ASSERT_TRUE(test::waitUntil([&] { return responses->received().size() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(responses->received(), (std::vector<std::string>{"update install", dismissed, "update dismiss"}));
}

// What a server says it can do, read once per server, decides how the body is written: escaped
// only where the server reads markup, and with the content's own line where no buttons show.
TEST_F(NotificationsTest, BodyFollowsWhatEachServerCanDo) {
    struct Case {
        std::string capabilities; // Python list GetCapabilities answers
        std::string body;         // the Notify's body for the offer below
        int32_t expireTimeout;    // the offer's
    } cases[] = {
        {"['actions', 'body', 'body-markup', 'persistence']", "Version 1 &lt;b&gt; &amp; more", -1},
        {"['actions', 'body']", "Version 1 <b> & more", 0},
        {"['body', 'body-markup']", "Version 1 &lt;b&gt; &amp; more\nrun ampora-ctl", 0},
        {"['body', 'persistence']", "Version 1 <b> & more\nrun ampora-ctl", -1},
    };
    size_t posted = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.capabilities);
        startNotificationServer();
        bus->addMethod(kServerName, kServerPath, kServerName, "GetCapabilities", "", "as", "ret = " + c.capabilities);
        openService();
        NotificationContent content;
        content.title = "Update <available>"; // a summary is plain text everywhere
        content.subtitle = "Version 1 <b> & more";
        content.actions = {{"install", "Install"}};
        content.withoutButtons = "run ampora-ctl";
        for (int i = 0; i < 2; ++i) postUpdate(content);
        auto calls = notifyCalls();
        ASSERT_EQ(calls.size(), 2u);
        for (auto& call : calls) {
            EXPECT_EQ(call.summary, "Update <available>");
            EXPECT_EQ(call.body, c.body);
            EXPECT_EQ(call.expireTimeout, c.expireTimeout);
        }
        // Once per server, however many posts it takes; the low-battery road asks nothing more.
        post(device("dev-1", "Mouse", 5));
        ASSERT_TRUE(waitForShown("dev-1", ++posted)); // posts holds the earlier cases' answers
        EXPECT_EQ(notifyCalls().back().expireTimeout, -1); // it waits for nobody
        EXPECT_EQ(bus->methodCalls(kServerName, kServerPath, "GetCapabilities").size(), 1u);

        service.reset();
        center.reset();
        bus.reset(); // first: a bus puts back the session address it found
        bus = std::make_unique<test::PrivateSessionBus>();
    }
}

// A warning stays on screen when the agent stops: the next agent replaces it by the number the
// server gave it, or withdraws it by that number, instead of showing the device twice. Numbers
// of a server that has been replaced since name nothing of ours there.
TEST_F(NotificationsTest, WarningsOnScreenOutliveTheAgent) {
    startNotificationServer();
    openService();
    post(device("mouse", "Mouse", 15));
    post(device("keyboard", "Keyboard", 4));
    ASSERT_TRUE(waitForShown("mouse"));
    ASSERT_TRUE(waitForShown("keyboard"));
    // The mock numbers from 1: the mouse's is 1, the keyboard's 2. The update offer is not kept.
    postUpdate({.title = "Update", .actions = {{"install", "Install"}}});
    ASSERT_TRUE(test::waitUntil([&] { return desktopnotifications::readKeptNotifications(record).ids.size() == 2; }));
    EXPECT_EQ(desktopnotifications::readKeptNotifications(record).ids, (std::map<std::string, uint32_t>{{"keyboard", 2}, {"mouse", 1}}));

    restartAgent();
    post(device("mouse", "Mouse", 14));
    ASSERT_TRUE(waitForShown("mouse", 2));
    service->withdrawLowBatteryNotification("keyboard");
    ASSERT_TRUE(test::waitUntil([&] { return bus->methodCalls(kServerName, kServerPath, "CloseNotification").size() == 1; }));
    // The mock records the number as the plain integer it received.
    auto closed = bus->methodCalls(kServerName, kServerPath, "CloseNotification")[0][0];
    EXPECT_EQ(closed.containsValueOfType<uint32_t>() ? closed.get<uint32_t>() : uint32_t(closed.get<int32_t>()), 2u)
        << "the keyboard's number from the earlier run";
    EXPECT_EQ(replacedIdsBySummary()["Low Battery on Mouse"], (std::vector<uint32_t>{0, 1}));
    ASSERT_TRUE(test::waitUntil([&] { return desktopnotifications::readKeptNotifications(record).ids.size() == 1; }));

    // Another server since: the mouse's warning is a new notification there, nothing is closed.
    bus->stopMock(0);
    startNotificationServer();
    restartAgent();
    // Withdrawals and posts reach the server in order: once the post is shown, the withdrawal
    // was handled.
    service->withdrawLowBatteryNotification("mouse");
    post(device("mouse", "Mouse", 13));
    ASSERT_TRUE(waitForShown("mouse", 3));
    // (The new server's record starts empty.)
    EXPECT_EQ(replacedIdsBySummary()["Low Battery on Mouse"], (std::vector<uint32_t>{0}));
    EXPECT_TRUE(bus->methodCalls(kServerName, kServerPath, "CloseNotification").empty());
    for (auto& r : log.records()) EXPECT_NE(r.level, log::Level::error) << r.message;
}
