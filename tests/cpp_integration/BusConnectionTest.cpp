// A bus connection on a private session bus: sd-bus's deadline wakes the connection's thread
// when a call times out, and nothing wakes it once no call waits.
#include "adapters/bus/BusConnection.h"
#include "tests/cpp_integration/PrivateSessionBus.h"
#include "tests/unit/ThreadSwitches.h"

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
