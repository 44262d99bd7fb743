#pragma once
// Watches the devices of its registered providers and tells its delegate about every change,
// on a serial queue of its own ("device observer"), one call at a time. The providers serve
// their own work on that queue too (the UPower provider its system-bus connection), so that a
// change is reported on the thread where it arrived. Changes that arrive
// while a report is still waiting to run are folded into that report.
//
// A request for the devices that comes before every provider has its first list is held until
// they have it (right after start, a provider is still reading its devices), and answered with
// what there is when that takes longer than firstListWait.
#include "base/Error.h"
#include "core/devices/Device.h"
#include "core/devices/DeviceObserverDelegate.h"
#include "core/devices/DeviceObserverRemote.h"
#include "core/devices/DeviceProvider.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ampora::devices {

class DeviceObserver : public std::enable_shared_from_this<DeviceObserver> {
public:
    // The observer, served on queue ("device observer"), or on a queue of its own when none is
    // given. Whoever opens a connection for the providers on the observer's thread makes the queue.
    static std::shared_ptr<DeviceObserver> init(std::shared_ptr<dispatch::SerialQueue> queue = nullptr);
    virtual ~DeviceObserver();

    // The delegate is not owned.
    void setDelegate(std::weak_ptr<DeviceObserverDelegate> delegate);
    void registerDeviceProvider(std::shared_ptr<DeviceProvider> provider);
    void start();
    void stop();

    // The current devices of every provider, in registration order.
    virtual DeviceList allConnectedDevices() const;
    // Answers with the current devices: at once, on the calling thread, once every provider has
    // its first list; before that on the observer's queue, when they have it or firstListWait
    // has passed.
    virtual void replyWithDevices(const DevicesReply& handler) const;
    // How long a request waits for the providers' first lists at most (2 s).
    void setFirstListWait(std::chrono::milliseconds wait);

    // The queue on which the delegate is called.
    dispatch::SerialQueue& queue() { return *queue_; }

protected:
    explicit DeviceObserver(std::shared_ptr<dispatch::SerialQueue> queue = nullptr);

private:
    void providerChanged();
    bool everyProviderListed() const; // with mutex_ held
    void holdRequest(DevicesReply handler) const;
    void answerHeldRequests(bool evenIfUnlisted) const; // on queue_
    void answer(const DevicesReply& handler) const;

    // Shared with the providers that serve their work on it.
    const std::shared_ptr<dispatch::SerialQueue> queue_;
    mutable std::mutex mutex_; // guards delegate_, providers_, started_
    std::weak_ptr<DeviceObserverDelegate> delegate_;
    std::vector<std::shared_ptr<DeviceProvider>> providers_;
    bool started_ = false;
    std::atomic<bool> reportPending_{false};
    // Requests waiting for the first lists; guarded by mutex_.
    mutable std::vector<DevicesReply> heldRequests_;
    std::chrono::milliseconds firstListWait_{std::chrono::seconds(2)}; // guarded by mutex_
    // Owned by queue_: bounds the wait of held requests.
    mutable std::unique_ptr<dispatch::Timer> heldRequestsTimer_;
};

} // namespace ampora::devices
