#pragma once
// A source of devices registered with the observer.
#include "core/devices/Device.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ampora::dispatch {
class SerialQueue;
}

namespace ampora::devices {

class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;

    // A short readable name for log lines.
    virtual std::string description() const = 0;
    // Starts watching. changed is called, from any thread, whenever the provider's device
    // list or a field of one of its devices changed. queue is the observer's: a provider with
    // work of its own to serve (a bus connection) serves it there, so that its changes reach
    // the observer without waking another thread.
    virtual void start(std::function<void()> changed, std::shared_ptr<dispatch::SerialQueue> queue) = 0;
    virtual void stop() = 0;
    // The provider's current devices; safe from any thread.
    virtual std::vector<ConcreteDevice> devices() const = 0;
    // True once the provider has its first list: the devices it found when it started, each of
    // them read. changed is called when that happens, even when the list is empty. Safe from
    // any thread.
    virtual bool hasListed() const { return true; }
};

} // namespace ampora::devices
