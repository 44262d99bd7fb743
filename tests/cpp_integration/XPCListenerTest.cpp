// The agent's service on a private session bus: requests wait for resume(), one connection per
// client name, invalidation when the name leaves, pushes and their failures.
#include "platform/xpc/XPCListener.h"
#include "tests/cpp_integration/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

using namespace ampora;
using namespace std::chrono_literals;

namespace {

using DeviceStruct = sdbus::Struct<std::string, std::string, uint16_t, bool, uint8_t, uint32_t, std::string, std::string>;

// Plays both the listener's delegate and the object that clients call, and records what happens
// for the tests. The containers and invalidations are guarded by mutex, since calls can arrive on
// other threads than the test's.
class Center final : public xpc::XPCListenerDelegate,
                     public devicekit::DeviceObserverRemote,
                     public std::enable_shared_from_this<Center> {
public:
    bool shouldAcceptNewConnection(xpc::XPCListener&, std::shared_ptr<xpc::XPCConnection> c) override {
        // weak_from_this() yields a usable pointer only when a shared_ptr owns the Center, which
        // is why the tests create it with make_shared. A strong pointer kept by the connection
        // would form a cycle, as connections holds it in turn.
        xpc::configureServerConnection(*c, weak_from_this());
        std::weak_ptr<xpc::XPCConnection> weak = c;
        c->setInvalidationHandler([this, weak] {
            std::lock_guard lock(mutex);
            ++invalidations;
            (void)weak;
        });
        // Runs before the mutex is taken, so an invalidation handler called from here could still
        // lock it.
        c->resume();
        std::lock_guard lock(mutex);
        connections.push_back(c);
        return true;
    }
    void devicesWithCompletionHandler(devicekit::DevicesReply reply) override {
        auto current = xpc::XPCConnection::currentConnection();
        {
            std::lock_guard lock(mutex);
            // Records "nil" instead of skipping the request, so the test can tell a missing
            // current connection from a request that never came.
            currentNames.push_back(current ? current->peerName() : "nil");
        }
        reply(std::vector{devicekit::ConcreteDevice("id", "Mouse", 15, false, devicekit::DeviceKind::mouse, "p", "P")},
              std::nullopt);
    }
    void checkForUpdates() override { ++checks; }

    std::mutex mutex;
    std::vector<std::shared_ptr<xpc::XPCConnection>> connections;
    std::vector<std::string> currentNames;
    int invalidations = 0;
    std::atomic<int> checks{0};
};

// Makes one blocking Devices call; has receives the reply's flag that says whether a device list
// is present. The 10 s time-out outlasts the 300 ms for which the first test holds back resume(),
// so that call is still waiting when the listener starts.
std::vector<DeviceStruct> callDevices(sdbus::IConnection& connection, bool& has) {
    std::vector<DeviceStruct> devices;
    std::map<std::string, sdbus::Variant> error;
    sdbus::createProxy(connection, "com.example.Agent", "/com/ampora/DeviceObserver")
        ->callMethod("Devices")
        .onInterface("com.ampora.DeviceObserverRemote")
        .withTimeout(10s)
        .storeResultsTo(has, devices, error);
    return devices;
}

// Polls pred every 10 ms on the calling thread. The last call after the deadline catches a
// condition that came true during the final sleep, and makes pred run at least once even with a
// limit of zero.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

} // namespace

TEST(XPCListener, RequestsBeforeResumeAreAnsweredAfterIt) {
    test::PrivateSessionBus bus;
    auto center = std::make_shared<Center>();
    auto listener = xpc::XPCListener::initWithMachServiceName("com.example.Agent");
    ASSERT_TRUE(listener);
    listener->setDelegate(center);
    EXPECT_TRUE(bus.hasOwner("com.example.Agent"));

    // The call blocks until it is answered, so it needs a thread of its own while this one checks
    // that it waits and then calls resume().
    auto early = std::async(std::launch::async, [&] {
        auto connection = sdbus::createSessionBusConnection();
        bool has = false;
        auto devices = callDevices(*connection, has);
        return std::make_pair(has, devices.size());
    });
    EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout); // waits, not refused
    listener->resume();
    ASSERT_EQ(early.wait_for(5s), std::future_status::ready);
    auto [has, count] = early.get();
    EXPECT_TRUE(has);
    EXPECT_EQ(count, 1u);
    std::lock_guard lock(center->mutex);
    ASSERT_EQ(center->currentNames.size(), 1u);
    EXPECT_NE(center->currentNames[0], "nil"); // the request's connection was current
}

// Three clients with two requests each must give three connections, not six.
TEST(XPCListener, OneConnectionPerClientNameEndingWhenTheNameLeaves) {
    test::PrivateSessionBus bus;
    auto center = std::make_shared<Center>();
    auto listener = xpc::XPCListener::initWithMachServiceName("com.example.Agent");
    ASSERT_TRUE(listener);
    listener->setDelegate(center);
    listener->resume();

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
    // The calls above were made one after another, so connections are in the order of clients, and
    // the one removed here belongs to connections[2].
    clients.pop_back(); // that client's name leaves the bus
    // The bus reports the lost name asynchronously, hence the polling. The predicate locks the
    // mutex anew each time and so lets the handler in between; taking the lock below any earlier
    // would deadlock, because std::mutex is not recursive.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(center->mutex);
        return center->invalidations == 1;
    }));
    std::lock_guard lock(center->mutex);
    EXPECT_FALSE(center->connections[2]->isValid());
    EXPECT_TRUE(center->connections[0]->isValid());
}

TEST(XPCListener, PushesReachTheClientAndFailuresReachTheErrorHandler) {
    test::PrivateSessionBus bus;
    auto center = std::make_shared<Center>();
    auto listener = xpc::XPCListener::initWithMachServiceName("com.example.Agent");
    ASSERT_TRUE(listener);
    listener->setDelegate(center);
    listener->resume();

    // A client that exports the delegate, served on its own thread.
    auto client = sdbus::createSessionBusConnection();
    std::promise<std::vector<DeviceStruct>> pushed;
    auto object = sdbus::createObject(*client, "/com/ampora/DeviceObserverRemoteDelegate");
    object->registerMethod("DidUpdateDevices")
        .onInterface("com.ampora.DeviceObserverRemoteDelegate")
        .implementedAs([&](const std::vector<DeviceStruct>& devices) { pushed.set_value(devices); });
    object->finishRegistration();
    bool has = false;
    // A request is what makes the listener create a connection to push over. This client calls
    // first, so it becomes connections[0] and the bare one connections[1].
    callDevices(*client, has);
    client->enterEventLoopAsync();

    // And one that does not.
    auto bare = sdbus::createSessionBusConnection();
    callDevices(*bare, has);
    bare->enterEventLoopAsync(); // answers the push with "no such object"

    std::vector<std::shared_ptr<xpc::XPCConnection>> connections;
    {
        std::lock_guard lock(center->mutex);
        // Copied so that the pushes and the invalidation below run without the mutex, which the
        // invalidation handler takes.
        connections = center->connections;
    }
    ASSERT_EQ(connections.size(), 2u);
    std::atomic<int> errors{0};
    auto onError = [&](const Error&) { ++errors; };
    std::vector<devicekit::ConcreteDevice> payload{
        devicekit::ConcreteDevice("id", "Keys", 70, true, devicekit::DeviceKind::keyboard, "p", "Keys")};
    connections[0]->remoteObjectProxyWithErrorHandler(onError)->didUpdateDevices(payload);
    connections[1]->remoteObjectProxyWithErrorHandler(onError)->didUpdateDevices(payload);

    auto received = pushed.get_future();
    ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
    auto devices = received.get();
    ASSERT_EQ(devices.size(), 1u);
    // The fields follow the constructor's arguments, counted from 0: 1 is the name, 2 the battery
    // level, and 4 the kind, where keyboard travels as 2.
    EXPECT_EQ(devices[0].get<1>(), "Keys");
    EXPECT_EQ(devices[0].get<2>(), 70);
    EXPECT_EQ(devices[0].get<4>(), 2);
    // Only the push to the bare client may fail; had the other failed as well, the count would go
    // to 2.
    EXPECT_TRUE(eventually([&] { return errors == 1; }));

    // Sending on an invalidated connection fails through the handler too.
    connections[1]->invalidate();
    connections[1]->remoteObjectProxyWithErrorHandler(onError)->didUpdateDevices(payload);
    EXPECT_TRUE(eventually([&] { return errors == 2; }));
    // Ends both event loops while the objects that their callbacks use still exist.
    client->leaveEventLoop();
    bare->leaveEventLoop();
}

// The name is claimed on creation and not by resume(): first is never resumed, yet a second
// listener for the same name comes back empty. first must stay alive up to the check.
TEST(XPCListener, TakenNameGivesNoListener) {
    test::PrivateSessionBus bus;
    auto first = xpc::XPCListener::initWithMachServiceName("com.example.Agent");
    ASSERT_TRUE(first);
    EXPECT_FALSE(xpc::XPCListener::initWithMachServiceName("com.example.Agent"));
}
