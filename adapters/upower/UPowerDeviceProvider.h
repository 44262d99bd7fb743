#pragma once
// The default device provider: the battery devices that UPower (org.freedesktop.UPower) sees
// on the system bus.
//
// All D-Bus work runs on the provider's system-bus queue and never waits for UPower: the device
// list is enumerated, each device read with an asynchronous GetAll, and kept current from
// DeviceAdded, DeviceRemoved and each device's PropertiesChanged. The devices of a listing (at
// start, when UPower comes back) are reported together, as soon as each of them has been read.
// UPower leaving the bus empties the list; UPower coming back re-reads it. A change is reported
// once every UPower message already waiting on the connection has been handled (the signals of
// one refresh come together and make one report); while changes keep coming, at most one report
// goes out per short interval. Nothing is polled.
#include "core/devices/DeviceProvider.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace ampora::bus {
class BusConnection;
}

namespace ampora::upower {

class UPowerWatcher;

class UPowerDeviceProvider final : public devices::DeviceProvider {
public:
    // On the system-bus connection bus, served on the observer's queue; none: the provider has no
    // devices (logged at start).
    explicit UPowerDeviceProvider(std::shared_ptr<bus::BusConnection> bus);
    ~UPowerDeviceProvider() override;

    std::string description() const override { return "UPower"; }
    // The connection must be served on queue, the observer's.
    void start(std::function<void()> changed, std::shared_ptr<dispatch::SerialQueue> queue) override;
    void stop() override;
    std::vector<devices::ConcreteDevice> devices() const override;
    bool hasListed() const override { return listed_; }

private:
    // Called on the bus queue with the freshly mapped list; true when it differs from the last
    // or is the first.
    bool publish(std::vector<devices::ConcreteDevice> devices);

    const std::shared_ptr<bus::BusConnection> bus_;
    std::mutex lifecycleMutex_; // serialises start() and stop(), guards watcher_
    std::shared_ptr<UPowerWatcher> watcher_;

    mutable std::mutex devicesMutex_;
    std::vector<devices::ConcreteDevice> devices_;
    std::atomic<bool> listed_{false};
};

// The providers the agent registers: UPower on the system bus (the connection systemBus).
std::vector<std::shared_ptr<devices::DeviceProvider>>
defaultDeviceProviders(std::shared_ptr<bus::BusConnection> systemBus);

} // namespace ampora::upower
