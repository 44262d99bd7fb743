// A bus connection on a private session bus: sd-bus's deadline wakes the connection's thread
// when a call times out, and nothing wakes it once no call waits.
#include "adapters/bus/BusConnection.h"
#include "tests/private_buses/PrivateSessionBus.h"
#include "tests/ThreadSwitches.h"

#include <gtest/gtest.h>

#include <future>

using namespace ampora;
using namespace std::chrono_literals;

TEST(BusConnection, ACallEndsByAnswerOrTimeOutAndThenNothingWakesTheThread) {
    test::PrivateSessionBus bus;
    auto connection = bus::BusConnection::open(bus::BusType::session, "test bus");
    ASSERT_TRUE(connection);
    connection->start();

    struct Case {
        const char* what;
        std::string destination, path, interface, member;
        bool answered;
    };
    // Nobody reads the messages of the test's own connection: a call to it is never answered.
    const Case cases[] = {
        {"answered by the bus", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", true},
        {"never answered", bus.client().getUniqueName(), "/silent", "com.example.Silent", "Hang", false},
    };
    for (auto& c : cases) {
        std::promise<std::pair<pid_t, std::unique_ptr<sdbus::IProxy>>> sent;
        std::promise<std::optional<std::string>> ended; // the error's name, if any
        auto start = std::chrono::steady_clock::now();
        connection->async([&] {
            auto proxy = sdbus::createProxy(connection->connection(), c.destination, c.path);
            proxy->callMethodAsync(c.member).onInterface(c.interface).withTimeout(300ms).uponReplyInvoke(
                [&](const sdbus::Error* error) {
                    ended.set_value(error ? std::optional(error->getName()) : std::nullopt);
                });
            sent.set_value({gettid(), std::move(proxy)});
        });
        auto [tid, proxy] = sent.get_future().get();
        auto result = ended.get_future();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.what;
        auto error = result.get();
        auto took = std::chrono::steady_clock::now() - start;
        if (c.answered) {
            EXPECT_EQ(error, std::nullopt) << c.what;
            EXPECT_LT(took, 300ms) << c.what;
        } else {
            EXPECT_EQ(error, "org.freedesktop.DBus.Error.NoReply") << c.what;
            EXPECT_GE(took, 300ms) << c.what;
        }

        // Past the call's time-out and beyond, the thread sleeps.
        std::this_thread::sleep_for(100ms);
        long before = test::voluntarySwitches(tid);
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(test::voluntarySwitches(tid), before) << c.what;

        std::promise<void> released;
        connection->async([&proxy = proxy, &released] {
            proxy.reset();
            released.set_value();
        });
        released.get_future().wait();
    }
}

// A flood of calls waiting on the connection does not hold up work posted meanwhile (a
// report's pushes): that work runs after a turn's worth of them, and the rest follow.
TEST(BusConnection, WorkPostedDuringAFloodRunsAfterATurnOfMessages) {
    test::PrivateSessionBus bus;
    auto connection = bus::BusConnection::open(bus::BusType::session, "test bus");
    ASSERT_TRUE(connection);
    connection->start();

    constexpr int calls = 1000;
    int handled = 0; // on the connection's queue
    std::promise<int> handledWhenWorkRan;
    std::promise<void> allHandled;
    std::unique_ptr<sdbus::IObject> object;
    std::promise<void> registered;
    connection->async([&] {
        object = sdbus::createObject(connection->connection(), "/flood");
        object->registerMethod("Ping").onInterface("com.example.Flood").implementedAs([&] {
            if (++handled == 1) connection->async([&] { handledWhenWorkRan.set_value(handled); });
            if (handled == calls) allHandled.set_value();
        });
        object->finishRegistration();
        registered.set_value();
    });
    registered.get_future().wait();

    // The connection's thread is held while every call is sent, so that all of them wait at once.
    std::promise<void> release;
    connection->async([held = release.get_future().share()] { held.wait(); });
    auto peer = sdbus::createProxy(bus.client(), connection->uniqueName(), "/flood");
    for (int i = 0; i < calls; ++i) peer->callMethod("Ping").onInterface("com.example.Flood").dontExpectReply();
    // The bus handles a connection's messages in order: once it answers this, it has routed the calls.
    std::string id;
    sdbus::createProxy(bus.client(), "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ->callMethod("GetId")
        .onInterface("org.freedesktop.DBus")
        .storeResultsTo(id);
    release.set_value();

    auto ran = handledWhenWorkRan.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    // The turn that posted it ends, and at most one more that was already waiting (the wake-up for
    // the calls' arrival, when it came in before the connection's thread was held) goes first.
    EXPECT_LE(ran.get(), 2 * bus::BusConnection::kMessagesPerTurn);
    EXPECT_EQ(allHandled.get_future().wait_for(10s), std::future_status::ready);

    std::promise<void> released;
    connection->async([&] {
        object.reset();
        released.set_value();
    });
    released.get_future().wait();
}
