/*
 * Lets a test set the time and the devices by hand. The builders make ConcreteDevice values and
 * list() copies them behind shared pointers; the fake clock and provider give back what was last
 * set. A provider has a callback to run only after start(), so a set() that is to report must come
 * later.
 */
#pragma once
// Small stand-ins for the device kit and the clock.
#include "base/clock/Clock.h"
#include "core/devices/Device.h"
#include "core/devices/DeviceProvider.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace ampora::test {

using devices::ConcreteDevice;
using devices::DeviceKind;

inline ConcreteDevice device(std::string id, std::string name, uint16_t level, bool charging = false,
                             DeviceKind kind = DeviceKind::mouse, std::string prefId = "", std::string prefName = "") {
    // Empty preference fields take the device's own, so device("AA", "Mouse", 10) gets the
    // preference id "AA". The copies must be made before id and name are moved from below.
    if (prefId.empty()) prefId = id;
    if (prefName.empty()) prefName = name;
    return ConcreteDevice(std::move(id), std::move(name), level, charging, kind, std::move(prefId), std::move(prefName));
}

// A device that gives only a coarse level (or none): level is the stand-in number.
inline ConcreteDevice coarseDevice(std::string id, uint16_t level, devices::BatteryLevelKind levelKind,
                                   bool charging = false) {
    auto d = device(std::move(id), "Touchpad", level, charging);
    d.setBatteryLevelKind(levelKind);
    return d;
}

inline devices::DeviceList list(std::initializer_list<ConcreteDevice> devices) {
    devices::DeviceList out;
    for (auto& d : devices) out.push_back(std::make_shared<ConcreteDevice>(d));
    return out;
}

class FakeClock final : public clock::Clock {
public:
    clock::Date now() const override { return now_; }
    void set(double secondsSinceEpoch) {
        now_ = clock::Date(std::chrono::duration_cast<clock::Date::duration>(std::chrono::duration<double>(secondsSinceEpoch)));
    }

private:
    clock::Date now_{};
};

class FakeDeviceProvider final : public devices::DeviceProvider {
public:
    std::string description() const override { return "Fake"; }
    // The queue is ignored: the callback runs on the thread that calls set().
    void start(std::function<void()> changed, std::shared_ptr<dispatch::SerialQueue>) override {
        std::lock_guard lock(mutex_);
        changed_ = std::move(changed);
    }
    void stop() override {}
    std::vector<ConcreteDevice> devices() const override {
        std::lock_guard lock(mutex_);
        return devices_;
    }
    bool hasListed() const override { return listed_; }
    void setListed(bool listed) { listed_ = listed; }
    void set(std::vector<ConcreteDevice> devices, bool report = false) {
        // The callback is copied under the lock and called after its release. It may well call
        // devices(), which takes the same mutex and would deadlock if set() still held it.
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex_);
            devices_ = std::move(devices);
            changed = changed_;
        }
        if (report && changed) changed();
    }

private:
    mutable std::mutex mutex_;
    std::vector<ConcreteDevice> devices_;
    std::function<void()> changed_;
    std::atomic<bool> listed_{true};
};

} // namespace ampora::test
