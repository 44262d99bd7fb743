/*
 * Checks when a device request gets its reply: at once if the observer is not started or already
 * has its first list, otherwise when that list arrives or the set wait runs out. The fixture
 * registers a provider that holds one mouse but does not yet count as listed. Its ask() turns the
 * reply callback into a future, which the tests poll or wait on.
 */
#include "Fakes.h"
#include "core/devices/DeviceObserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace ampora;
using namespace std::chrono_literals;

namespace {

struct Answer {
    std::optional<std::vector<devices::ConcreteDevice>> devices;
    std::chrono::steady_clock::time_point at;
};

struct Fixture {
    std::shared_ptr<test::FakeDeviceProvider> provider = std::make_shared<test::FakeDeviceProvider>();
    std::shared_ptr<devices::DeviceObserver> observer = devices::DeviceObserver::init();

    Fixture() {
        provider->setListed(false);
        provider->set({devices::ConcreteDevice("m@bluez", "Mouse", 40, false, devices::DeviceKind::mouse, "m",
                                                 "Mouse")});
        observer->registerDeviceProvider(provider);
    }

    std::future<Answer> ask() {
        // The reply may come after ask() has returned, so the callback holds a share of the
        // promise. A second reply to the same request would make set_value throw.
        auto promise = std::make_shared<std::promise<Answer>>();
        observer->replyWithDevices([promise](auto devices, auto) {
            promise->set_value({std::move(devices), std::chrono::steady_clock::now()});
        });
        return promise->get_future();
    }
};

} // namespace

TEST(DeviceObserver, ARequestBeforeTheFirstListWaitsForIt) {
    Fixture f;
    f.observer->start();
    auto answer = f.ask();
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    f.provider->setListed(true);
    // The devices stay the same; what is new for the waiting request is that the provider now
    // counts as listed.
    f.provider->set(f.provider->devices(), true);
    ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
    auto got = answer.get();
    ASSERT_TRUE(got.devices);
    EXPECT_EQ(got.devices->size(), 1u);
    // Once listed, requests are answered at once.
    auto later = f.ask();
    EXPECT_EQ(later.wait_for(0s), std::future_status::ready);
}

TEST(DeviceObserver, ARequestWaitsForTheFirstListOnlySoLong) {
    Fixture f;
    f.observer->setFirstListWait(150ms);
    f.observer->start();
    // Taken before the first ask(), so the measured time covers that request's whole wait.
    const auto asked = std::chrono::steady_clock::now();
    auto first = f.ask();
    auto second = f.ask();
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(1s), std::future_status::ready);
    auto got = first.get();
    EXPECT_GE(got.at - asked, 150ms);
    ASSERT_TRUE(got.devices); // what there is: a list, not "no list"
    EXPECT_EQ(got.devices->size(), 1u);
}

TEST(DeviceObserver, AStoppedObserverAnswersAtOnce) {
    Fixture f;
    // start() has not run, so no first list is awaited.
    auto answer = f.ask();
    EXPECT_EQ(answer.wait_for(0s), std::future_status::ready);
}
