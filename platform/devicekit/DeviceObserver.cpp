/*
 * Turns change signals from providers into delegate calls on the observer's queue. A provider's
 * callback reaches providerChanged, which queues one report, and that report calls the delegate,
 * which can then ask for the current list. mutex_ is held only to read or change members, not
 * while a provider or the delegate is called. Providers must be registered before start, which
 * starts just those present.
 */
#include "platform/devicekit/DeviceObserver.h"

#include "platform/log/Log.h"

namespace ampora::devicekit {

std::shared_ptr<DeviceObserver> DeviceObserver::init() {
    return std::shared_ptr<DeviceObserver>(new DeviceObserver());
}

DeviceObserver::DeviceObserver() = default;

DeviceObserver::~DeviceObserver() { stop(); }

void DeviceObserver::setDelegate(std::weak_ptr<DeviceObserverDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void DeviceObserver::registerDeviceProvider(std::shared_ptr<DeviceProvider> provider) {
    std::lock_guard lock(mutex_);
    providers_.push_back(std::move(provider));
}

void DeviceObserver::start() {
    std::vector<std::shared_ptr<DeviceProvider>> providers;
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        providers = providers_;
    }
    // The observer owns its providers, so a strong pointer in their callbacks could keep it alive
    // in a cycle.
    std::weak_ptr<DeviceObserver> weak = weak_from_this();
    for (auto& provider : providers) {
        provider->start([weak] {
            if (auto self = weak.lock()) self->providerChanged();
        });
    }
}

void DeviceObserver::stop() {
    std::vector<std::shared_ptr<DeviceProvider>> providers;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return;
        started_ = false;
        providers = providers_;
    }
    for (auto& provider : providers) provider->stop();
}

void DeviceObserver::providerChanged() {
    // One waiting report covers every change that arrives before it runs.
    if (reportPending_.exchange(true)) return;
    std::weak_ptr<DeviceObserver> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the delegate is called, so that a change during that call queues a
        // further report instead of being lost.
        self->reportPending_ = false;
        std::shared_ptr<DeviceObserverDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            // Drops a report that was still queued when stop ran.
            if (!self->started_) return;
            delegate = self->delegate_.lock();
        }
        // Called after mutex_ is released, because allConnectedDevices locks it again and would
        // deadlock.
        if (delegate) delegate->deviceObserverDidUpdateDevices(*self);
    });
}

DeviceList DeviceObserver::allConnectedDevices() const {
    std::vector<std::shared_ptr<DeviceProvider>> providers;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return {};
        providers = providers_;
    }
    DeviceList out;
    for (auto& provider : providers)
        for (auto& device : provider->devices()) out.push_back(std::make_shared<ConcreteDevice>(std::move(device)));
    return out;
}

void DeviceObserver::devicesWithCompletionHandler(const DevicesHandler& handler) const {
    std::vector<ConcreteDevice> devices;
    for (auto& device : allConnectedDevices()) devices.emplace_back(*device);
    // A stopped observer gives an empty list here, not an error.
    handler(std::move(devices), std::nullopt);
}

} // namespace ampora::devicekit
