/*
 * Gathers the devices of several providers, reports changes to a delegate on one serial queue, and
 * answers requests for the device list. Requests that come before every provider has listed are
 * held, until the lists are there or a time limit passes. mutex_ guards the providers, the
 * delegate, the started flag and the held requests, while the timer is touched only on the queue.
 * Providers are registered before start, which starts just those it finds.
 */
#include "core/devices/DeviceObserver.h"

#include "base/log/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ampora::devices {

// The observer has to live in a shared_ptr, since its callbacks are built on weak_from_this.
std::shared_ptr<DeviceObserver> DeviceObserver::init(std::shared_ptr<dispatch::SerialQueue> queue) {
    return std::shared_ptr<DeviceObserver>(new DeviceObserver(std::move(queue)));
}

DeviceObserver::DeviceObserver(std::shared_ptr<dispatch::SerialQueue> queue)
    : queue_(queue ? std::move(queue) : std::make_shared<dispatch::SerialQueue>("device observer")) {}

DeviceObserver::~DeviceObserver() {
    // The last reference may be dropped by a block running on the queue, such as the one from
    // providerChanged; the timer is then reset directly. From elsewhere, sync waits for the reset,
    // so the captured this stays valid.
    stop();
    // The timer belongs to the queue.
    if (queue_->isCurrent()) heldRequestsTimer_.reset();
    else queue_->sync([this] { heldRequestsTimer_.reset(); });
}

void DeviceObserver::setFirstListWait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    firstListWait_ = wait;
}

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
        // Copied so that the providers are called without mutex_ held.
        providers = providers_;
    }
    // Weak, so that a provider keeping its callback does not keep the observer alive.
    std::weak_ptr<DeviceObserver> weak = weak_from_this();
    for (auto& provider : providers) {
        provider->start(
            [weak] {
                if (auto self = weak.lock()) self->providerChanged();
            },
            queue_);
    }
}

void DeviceObserver::stop() {
    std::vector<std::shared_ptr<DeviceProvider>> providers;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return;
        // From here allConnectedDevices returns an empty list, new requests are answered at once
        // with it, and a report already queued skips the delegate.
        started_ = false;
        providers = providers_;
    }
    for (auto& provider : providers) provider->stop();
}

void DeviceObserver::providerChanged() {
    // One waiting report covers every change that arrives before it runs.
    if (reportPending_.exchange(true)) return;
    std::weak_ptr<DeviceObserver> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before any device is read: a change that arrives during the report then queues
        // another one, where clearing it afterwards would lose that change.
        self->reportPending_ = false;
        // Requests first: they do not wait for the report.
        self->answerHeldRequests(false);
        std::shared_ptr<DeviceObserverDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->started_) return;
            delegate = self->delegate_.lock();
        }
        // Called after the lock is released, because a delegate that asks for allConnectedDevices
        // takes mutex_ again.
        if (delegate) delegate->deviceObserverDidUpdateDevices(*self);
    });
}

// Devices come in the order the providers were registered, and one that two providers report
// appears twice.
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

// Call with mutex_ held; hasListed must therefore not wait for a thread that needs it. With no
// providers this is true, so nothing is held.
bool DeviceObserver::everyProviderListed() const {
    return std::all_of(providers_.begin(), providers_.end(), [](const auto& p) { return p->hasListed(); });
}

void DeviceObserver::holdRequest(DevicesReply handler) const {
    // With mutex_ held. The first held request starts the clock.
    heldRequests_.push_back(std::move(handler));
    if (heldRequests_.size() > 1) return;
    // Taken now, not in the block, so time spent waiting in the queue counts. With a wait of 2000
    // ms, requests held at 0 and 1500 ms share the deadline at 2000.
    const auto deadline = std::chrono::steady_clock::now() + firstListWait_;
    std::weak_ptr<const DeviceObserver> weak = weak_from_this();
    queue_->async([weak, deadline] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->heldRequestsTimer_)
            self->heldRequestsTimer_ = std::make_unique<dispatch::Timer>(self->queue_->context());
        bool scheduled = self->heldRequestsTimer_->schedule(deadline, [weak] {
            if (auto self = weak.lock()) self->answerHeldRequests(true);
        });
        // Without a timer the requests could wait forever for a provider that never lists, so they
        // are answered with what is known now.
        if (!scheduled) {
            log::helperLog().error("cannot bound the wait for the first device list: {}", std::strerror(errno));
            self->answerHeldRequests(true);
        }
    });
}

// Runs on the queue, as it touches the timer. Swapping the list out under the lock means each
// handler is answered once, and the handlers run unlocked because answer takes mutex_ itself.
void DeviceObserver::answerHeldRequests(bool evenIfUnlisted) const {
    std::vector<DevicesReply> held;
    {
        std::lock_guard lock(mutex_);
        if (heldRequests_.empty() || (!evenIfUnlisted && !everyProviderListed())) return;
        held.swap(heldRequests_);
    }
    if (heldRequestsTimer_) heldRequestsTimer_->cancel();
    if (evenIfUnlisted) log::helperLog().info("answering {} requests before the first device list", held.size());
    for (auto& handler : held) answer(handler);
}

void DeviceObserver::replyWithDevices(const DevicesReply& handler) const {
    {
        // Checking and holding happen under one lock, so answerHeldRequests cannot run between
        // them and miss this request.
        std::lock_guard lock(mutex_);
        if (started_ && !everyProviderListed()) {
            holdRequest(handler);
            return;
        }
    }
    answer(handler);
}

// Runs the handler on the caller's thread for a direct answer, on the queue for a held one.
void DeviceObserver::answer(const DevicesReply& handler) const {
    std::vector<ConcreteDevice> devices;
    for (auto& device : allConnectedDevices()) devices.emplace_back(*device);
    handler(std::move(devices), std::nullopt);
}

} // namespace ampora::devices
