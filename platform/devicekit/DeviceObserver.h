#pragma once
// Watches the devices of its registered providers and tells its delegate about every change,
// on a serial queue of its own ("device observer"), one call at a time. Changes that arrive
// while a report is still waiting to run are folded into that report.
#include "platform/Error.h"
#include "platform/devicekit/Device.h"
#include "platform/devicekit/DeviceObserverDelegate.h"
#include "platform/devicekit/DeviceProvider.h"
#include "platform/dispatch/SerialQueue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ampora::devicekit {

class DeviceObserver : public std::enable_shared_from_this<DeviceObserver> {
public:
    using DevicesHandler =
        std::function<void(std::optional<std::vector<ConcreteDevice>> devices, std::optional<Error> error)>;

    static std::shared_ptr<DeviceObserver> init();
    virtual ~DeviceObserver();

    // The delegate is not owned.
    void setDelegate(std::weak_ptr<DeviceObserverDelegate> delegate);
    void registerDeviceProvider(std::shared_ptr<DeviceProvider> provider);
    void start();
    void stop();

    // The current devices of every provider, in registration order.
    virtual DeviceList allConnectedDevices() const;
    // Answers at once, on the calling thread, with the current devices.
    virtual void devicesWithCompletionHandler(const DevicesHandler& handler) const;

    // The queue on which the delegate is called.
    dispatch::SerialQueue& queue() { return queue_; }

protected:
    DeviceObserver();

private:
    void providerChanged();

    dispatch::SerialQueue queue_{"device observer"};
    mutable std::mutex mutex_; // guards delegate_, providers_, started_
    std::weak_ptr<DeviceObserverDelegate> delegate_;
    std::vector<std::shared_ptr<DeviceProvider>> providers_;
    bool started_ = false;
    std::atomic<bool> reportPending_{false};
};

// The providers the agent registers: UPower on the system bus.
std::vector<std::shared_ptr<DeviceProvider>> defaultDeviceProviders();

} // namespace ampora::devicekit
