// The agent's service on a private session bus: requests wait for resume(), one connection per
// client name, invalidation when the name leaves, pushes and their failures.
#include "adapters/service/RemoteProtocol.h"
#include "adapters/service/DeviceService.h"
#include "tests/LogCapture.h"
#include "tests/private_buses/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

using namespace ampora;
using namespace std::chrono_literals;

namespace {

using service::DeviceStruct;

class Center final : public service::DeviceServiceDelegate,
                     public devices::DeviceObserverRemote,
                     public std::enable_shared_from_this<Center> {
public:
    // Every connection it was offered is kept; those still valid are the clients.
    std::shared_ptr<core::Client> connectionNamed(const std::string& peerName) override {
        std::lock_guard lock(mutex);
        for (auto& c : connections)
            if (c->name() == peerName && c->isValid()) return c;
        return nullptr;
    }
    bool shouldAcceptNewConnection(service::DeviceService&, std::shared_ptr<service::ClientConnection> c) override {
        c->setInvalidationHandler([this] {
            std::lock_guard lock(mutex);
            ++invalidations;
        });
        std::lock_guard lock(mutex);
        connections.push_back(c);
        return true;
    }
    void replyWithDevices(devices::DevicesReply reply) override {
        // The answer is made outside the lock: it takes the bus's own lock, which is held when a
        // connection's end takes this one.
        std::optional<Error> answerError;
        std::vector<devices::ConcreteDevice> answer;
        {
            std::lock_guard lock(mutex);
            answerError = error;
            answer = devices;
        }
        if (answerError)
            reply(std::nullopt, answerError);
        else
            reply(answer, std::nullopt);
    }
    void checkForUpdates() override { ++checks; }

    std::mutex mutex;
    // The observer's answer: these devices, or this error.
    std::vector<devices::ConcreteDevice> devices{
        devices::ConcreteDevice("id", "Mouse", 15, false, devices::DeviceKind::mouse, "p", "P")};
    std::optional<Error> error;
    std::vector<std::shared_ptr<service::ClientConnection>> connections;
    int invalidations = 0;
    std::atomic<int> checks{0};
};

std::vector<DeviceStruct> callDevices(sdbus::IConnection& connection, bool& has) {
    connection.setMethodCallTimeout(10s);
    auto [hasDevices, devices, error] = service::ObserverClient(connection, "com.example.Agent").Devices();
    has = hasDevices;
    return devices;
}

// A client on its own bus connection, served on its own thread: it exports the delegate (or
// not) and keeps every list pushed to it.
class DelegateClient {
public:
    explicit DelegateClient(bool exportsDelegate) {
        if (exportsDelegate) {
            object_ = std::make_unique<service::DelegateObject>(*connection_, [this](const service::DeviceList& devices) {
                std::lock_guard lock(mutex_);
                pushes_.push_back(devices);
            });
        }
        bool has = false;
        callDevices(*connection_, has); // makes it a client
        connection_->enterEventLoopAsync();
    }
    ~DelegateClient() { connection_->leaveEventLoop(); }

    std::vector<std::vector<DeviceStruct>> pushes() {
        std::lock_guard lock(mutex_);
        return pushes_;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_ = sdbus::createSessionBusConnection();
    std::unique_ptr<service::DelegateObject> object_;
    std::mutex mutex_;
    std::vector<std::vector<DeviceStruct>> pushes_;
};

// The service on the private bus, resumed, with a test center as its delegate.
struct ServedService {
    std::shared_ptr<Center> center = std::make_shared<Center>();
    std::shared_ptr<service::DeviceService> service =
        service::DeviceService::publish(test::servedSessionConnection(), "com.example.Agent");
    ServedService() {
        if (!service) return;
        service->setDelegate(center);
        service->setRequestHandler(center);
        service->resume();
    }
    std::vector<std::shared_ptr<service::ClientConnection>> connections() {
        std::lock_guard lock(center->mutex);
        return center->connections;
    }
};

template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

} // namespace

TEST(DeviceService, RequestsBeforeResumeAreAnsweredAfterIt) {
    test::PrivateSessionBus bus;
    auto center = std::make_shared<Center>();
    auto deviceService = service::DeviceService::publish(test::servedSessionConnection(), "com.example.Agent");
    ASSERT_TRUE(deviceService);
    deviceService->setDelegate(center);
    deviceService->setRequestHandler(center);
    EXPECT_TRUE(bus.hasOwner("com.example.Agent"));

    test::LogCapture capture;
    auto early = std::async(std::launch::async, [&] {
        auto connection = sdbus::createSessionBusConnection();
        bool has = false;
        auto devices = callDevices(*connection, has);
        return std::make_tuple(has, devices.size(), connection->getUniqueName());
    });
    EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout); // waits, not refused
    deviceService->resume();
    ASSERT_EQ(early.wait_for(5s), std::future_status::ready);
    auto [has, count, sender] = early.get();
    EXPECT_TRUE(has);
    EXPECT_EQ(count, 1u);
    // The request is logged with the connection that sent it.
    EXPECT_TRUE(capture.contains("returning list of devices on connection <connection " + sender + ">"));
}

TEST(DeviceService, OneConnectionPerClientNameEndingWhenTheNameLeaves) {
    test::PrivateSessionBus bus;
    ServedService served;
    ASSERT_TRUE(served.service);
    auto& center = served.center;

    std::vector<std::unique_ptr<sdbus::IConnection>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(sdbus::createSessionBusConnection());
    for (auto& c : clients) {
        bool has = false;
        callDevices(*c, has);
        callDevices(*c, has); // a second request: same connection
    }
    {
        std::lock_guard lock(center->mutex);
        EXPECT_EQ(center->connections.size(), 3u);
        EXPECT_EQ(center->invalidations, 0);
    }
    clients.pop_back(); // that client's name leaves the bus
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(center->mutex);
        return center->invalidations == 1;
    }));
    {
        std::lock_guard lock(center->mutex);
        EXPECT_FALSE(center->connections[2]->isValid());
        EXPECT_TRUE(center->connections[0]->isValid());
    }
    // A connection that was ended (as a client that stops answering is) comes back with the
    // client's next message, as a new connection.
    served.connections()[0]->invalidate();
    bool has = false;
    callDevices(*clients[0], has);
    std::lock_guard lock(center->mutex);
    ASSERT_EQ(center->connections.size(), 4u);
    EXPECT_EQ(center->connections[3]->name(), center->connections[0]->name());
    EXPECT_TRUE(center->connections[3]->isValid());
}

TEST(DeviceService, PushesReachTheClientAndFailuresReachTheErrorHandler) {
    test::PrivateSessionBus bus;
    ServedService served;
    ASSERT_TRUE(served.service);

    // A client that exports the delegate, served on its own thread.
    auto client = sdbus::createSessionBusConnection();
    std::promise<std::vector<DeviceStruct>> pushed;
    service::DelegateObject object(*client, [&](const service::DeviceList& devices) { pushed.set_value(devices); });
    bool has = false;
    callDevices(*client, has);
    client->enterEventLoopAsync();

    // And one that does not.
    auto bare = sdbus::createSessionBusConnection();
    callDevices(*bare, has);
    bare->enterEventLoopAsync(); // answers the push with "no such object"

    auto connections = served.connections();
    ASSERT_EQ(connections.size(), 2u);
    std::atomic<int> errors{0};
    auto onError = [&](const Error&) { ++errors; };
    auto payload = std::make_shared<const std::vector<devices::ConcreteDevice>>(
        std::vector{devices::ConcreteDevice("id", "Keys", 70, true, devices::DeviceKind::keyboard, "p", "Keys")});
    connections[0]->didUpdateDevices(payload, onError);
    connections[1]->didUpdateDevices(payload, onError);

    auto received = pushed.get_future();
    ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
    auto devices = received.get();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].get<1>(), "Keys");
    EXPECT_EQ(devices[0].get<2>(), 70);
    EXPECT_EQ(devices[0].get<4>(), 2);
    EXPECT_TRUE(eventually([&] { return errors == 1; }));

    // Sending on an invalidated connection fails through the handler too.
    connections[1]->invalidate();
    connections[1]->didUpdateDevices(payload, onError);
    EXPECT_TRUE(eventually([&] { return errors == 2; }));
    client->leaveEventLoop();
    bare->leaveEventLoop();
}

TEST(DeviceService, OneFanOutReachesEveryClientPastThoseThatFailOrLeave) {
    test::PrivateSessionBus bus;
    ServedService served;
    ASSERT_TRUE(served.service);

    // In the order of the fan-out: served; invalidated; gone before the service has seen it
    // leave; without the delegate object; served.
    std::vector<std::unique_ptr<DelegateClient>> clients;
    for (bool exportsDelegate : {true, true, true, false, true})
        clients.push_back(std::make_unique<DelegateClient>(exportsDelegate));
    auto connections = served.connections();
    ASSERT_EQ(connections.size(), 5u);
    connections[1]->invalidate();

    struct Errors {
        std::mutex mutex;
        std::map<std::string, std::vector<std::string>> byPeer; // error domains
    };
    auto errors = std::make_shared<Errors>();
    // Gone before the push rather than during it: a client that answered first would get no error.
    clients[2].reset();
    auto payload = std::make_shared<const std::vector<devices::ConcreteDevice>>(std::vector{
        devices::ConcreteDevice("m", "Mouse", 15, false, devices::DeviceKind::mouse, "pm", "Mouse"),
        devices::ConcreteDevice("k", "Keys", 70, true, devices::DeviceKind::keyboard, "pk", "Keys")});
    for (auto& connection : connections)
        connection->didUpdateDevices(payload, [errors, peer = connection->name()](const Error& e) {
            std::lock_guard lock(errors->mutex);
            errors->byPeer[peer].push_back(e.domain);
        });

    auto errorCount = [&] {
        std::lock_guard lock(errors->mutex);
        size_t n = 0;
        for (auto& [peer, domains] : errors->byPeer) n += domains.size();
        return n;
    };
    EXPECT_TRUE(eventually([&] {
        return clients[0]->pushes().size() == 1 && clients[4]->pushes().size() == 1 && errorCount() == 3;
    }));
    std::this_thread::sleep_for(200ms); // nothing more comes
    for (int i : {0, 4}) {
        auto pushes = clients[i]->pushes();
        ASSERT_EQ(pushes.size(), 1u) << i;
        ASSERT_EQ(pushes[0].size(), 2u) << i;
        EXPECT_EQ(pushes[0][0].get<1>(), "Mouse") << i;
        EXPECT_EQ(pushes[0][0].get<2>(), 15) << i;
        EXPECT_EQ(pushes[0][1].get<1>(), "Keys") << i;
        EXPECT_TRUE(pushes[0][1].get<3>()) << i;
        EXPECT_EQ(pushes[0][1].get<7>(), "Keys") << i;
    }
    std::lock_guard lock(errors->mutex);
    EXPECT_EQ(errors->byPeer.size(), 3u);
    EXPECT_EQ(errors->byPeer[connections[1]->name()], std::vector<std::string>{service::kClientErrorDomain});
    EXPECT_EQ(errors->byPeer[connections[2]->name()].size(), 1u); // refused here or by the bus
    EXPECT_EQ(errors->byPeer[connections[3]->name()],
              std::vector<std::string>{"org.freedesktop.DBus.Error.UnknownObject"});
}

// Readings() answers from the same observer reply as Devices(): the same devices in the same
// order, each with how its level and charging were read, and the observer's error alike.
TEST(DeviceService, ReadingsTellHowTheLevelsOfTheListedDevicesWereRead) {
    test::PrivateSessionBus bus;
    ServedService served;
    ASSERT_TRUE(served.service);
    using devices::BatteryLevelKind;
    struct Case {
        const char* identifier;
        BatteryLevelKind level;
        bool chargingKnown;
        const char* word;
    };
    const Case cases[] = {{"mouse", BatteryLevelKind::percentage, true, "percentage"},
                          {"pad", BatteryLevelKind::low, false, "low"},
                          {"cans", BatteryLevelKind::unknown, false, "unknown"},
                          {"keys", BatteryLevelKind::full, true, "full"},
                          {"pen", BatteryLevelKind::critical, true, "critical"}};
    {
        std::lock_guard lock(served.center->mutex);
        served.center->devices.clear();
        for (auto& c : cases) {
            devices::ConcreteDevice d(c.identifier, c.identifier, 55, false, devices::DeviceKind::mouse, c.identifier,
                                      c.identifier);
            d.setBatteryLevelKind(c.level);
            d.setChargingKnown(c.chargingKnown);
            served.center->devices.push_back(d);
        }
    }
    auto connection = sdbus::createSessionBusConnection();
    connection->setMethodCallTimeout(10s);
    service::ObserverClient agent(*connection, "com.example.Agent");
    auto [hasDevices, devices, devicesError] = agent.Devices();
    auto [hasReadings, readings, readingsError] = agent.Readings();
    EXPECT_TRUE(hasDevices && hasReadings);
    EXPECT_TRUE(devicesError.empty() && readingsError.empty());
    ASSERT_EQ(readings.size(), std::size(cases));
    ASSERT_EQ(devices.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(readings[i].get<0>(), devices[i].get<0>()) << i;
        EXPECT_EQ(readings[i].get<0>(), cases[i].identifier) << i;
        EXPECT_EQ(readings[i].get<1>(), cases[i].word) << i;
        EXPECT_EQ(readings[i].get<2>(), cases[i].chargingKnown) << i;
        EXPECT_EQ(devices[i].get<2>(), 55) << i; // the contract's number stays
    }

    {
        std::lock_guard lock(served.center->mutex);
        served.center->error = Error{"com.ampora.devices", 7, "no device kit"};
    }
    auto [hasAfter, readingsAfter, error] = agent.Readings();
    EXPECT_FALSE(hasAfter);
    EXPECT_TRUE(readingsAfter.empty());
    EXPECT_EQ(error.at("domain").get<std::string>(), "com.ampora.devices");
    EXPECT_EQ(error.at("code").get<int64_t>(), 7);
    EXPECT_EQ(error.at("description").get<std::string>(), "no device kit");
}

TEST(DeviceService, TakenNameGivesNoService) {
    test::PrivateSessionBus bus;
    auto connection = test::servedSessionConnection();
    // Another program holds the name and keeps it: no service, once the wait is over.
    bus.client().requestName("com.example.Agent");
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(service::DeviceService::publish(connection, "com.example.Agent"));
    EXPECT_GE(std::chrono::steady_clock::now() - began, service::DeviceService::kNameWait - 100ms);
    bus.client().releaseName("com.example.Agent");
    // This connection's own service has it: a second one on it gets none.
    auto first = service::DeviceService::publish(connection, "com.example.Agent");
    ASSERT_TRUE(first);
    EXPECT_FALSE(service::DeviceService::publish(connection, "com.example.Agent"));
}

// The previous version of the agent, replaced by exec, holds the name until the bus has seen its
// connection close: the new one gets the name as soon as it is free.
TEST(DeviceService, ANameReleasedSoonAfterStartIsTaken) {
    test::PrivateSessionBus bus;
    bus.client().requestName("com.example.Agent");
    auto release = std::async(std::launch::async, [&bus] {
        std::this_thread::sleep_for(300ms);
        bus.client().releaseName("com.example.Agent");
    });
    ServedService served;
    release.get();
    ASSERT_TRUE(served.service);
    bool has = false;
    auto devices = callDevices(*sdbus::createSessionBusConnection(), has);
    EXPECT_TRUE(has);
    EXPECT_EQ(devices.size(), 1u);
}
