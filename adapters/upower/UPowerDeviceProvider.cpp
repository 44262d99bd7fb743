/*
 * Keeps the latest device list that a UPowerWatcher publishes and hands out copies of it. The
 * watcher works on the bus queue, while devices() can be called from another thread, so
 * devicesMutex_ guards the list. stop() ends the watcher before it clears the list.
 */
#include "adapters/upower/UPowerDeviceProvider.h"

#include "adapters/bus/BusConnection.h"
#include "adapters/upower/UPowerWatcher.h"
#include "base/log/Log.h"

namespace ampora::upower {

using devices::ConcreteDevice;

UPowerDeviceProvider::UPowerDeviceProvider(std::shared_ptr<bus::BusConnection> bus) : bus_(std::move(bus)) {}

UPowerDeviceProvider::~UPowerDeviceProvider() {
    stop();
}

void UPowerDeviceProvider::start(std::function<void()> changed, std::shared_ptr<dispatch::SerialQueue>) {
    std::lock_guard lock(lifecycleMutex_);
    if (watcher_) return;
    // A restart counts as unlisted again, so its first list is reported even when it is empty.
    listed_ = false;
    if (!bus_) {
        log::helperLog().info("no upower devices without the system bus");
        listed_ = true; // there is nothing to wait for
        return;
    }
    watcher_ = std::make_shared<UPowerWatcher>(
        *bus_, [this](std::vector<ConcreteDevice> devices) { return publish(std::move(devices)); },
        std::move(changed));
    // The handler and the queued task hold no ownership: once stop() has dropped the watcher, they
    // do nothing.
    std::weak_ptr<UPowerWatcher> weak = watcher_;
    bus_->setDisconnectedHandler([weak] {
        if (auto watcher = weak.lock()) watcher->busLost();
    });
    bus_->async([weak] {
        if (auto watcher = weak.lock()) watcher->begin();
    });
    bus_->start();
}

void UPowerDeviceProvider::stop() {
    std::lock_guard lock(lifecycleMutex_);
    auto watcher = std::move(watcher_);
    if (watcher) {
        // A sync from the bus queue onto itself would wait forever, so end() is called directly
        // there.
        if (bus_->queue().isCurrent()) watcher->end();
        else bus_->queue().sync([&] { watcher->end(); });
        bus_->setDisconnectedHandler({});
    }
    // Cleared only after end(), so no late report can refill the list.
    std::lock_guard devicesLock(devicesMutex_);
    devices_.clear();
}

std::vector<ConcreteDevice> UPowerDeviceProvider::devices() const {
    std::lock_guard lock(devicesMutex_);
    return devices_;
}

bool UPowerDeviceProvider::publish(std::vector<ConcreteDevice> devices) {
    std::lock_guard lock(devicesMutex_);
    const bool first = !listed_;
    // An empty first list equals the empty devices_ but still returns true, so the watcher calls
    // changed.
    if (devices == devices_ && !first) return false;
    devices_ = std::move(devices);
    listed_ = true;
    return true;
}

std::vector<std::shared_ptr<devices::DeviceProvider>>
defaultDeviceProviders(std::shared_ptr<bus::BusConnection> systemBus) {
    return {std::make_shared<UPowerDeviceProvider>(std::move(systemBus))};
}

} // namespace ampora::upower
