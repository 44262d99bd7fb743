#pragma once
// The remote device protocol: what the agent serves to clients, and what each client serves
// to the agent for pushes.
#include "base/Error.h"
#include "core/devices/Device.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ampora::devices {

using DevicesReply =
    std::function<void(std::optional<std::vector<ConcreteDevice>> devices, std::optional<Error> error)>;

// Served by the agent on every accepted connection.
class DeviceObserverRemote {
public:
    virtual ~DeviceObserverRemote() = default;
    virtual void replyWithDevices(DevicesReply reply) = 0;
    virtual void checkForUpdates() = 0;
};

// A device list as pushed to clients: one immutable list is shared by every client of a report.
using SharedDevices = std::shared_ptr<const std::vector<ConcreteDevice>>;

// Served by each client; the agent reaches it through a connection's remote object proxy.
class DeviceObserverRemoteDelegate {
public:
    virtual ~DeviceObserverRemoteDelegate() = default;
    virtual void didUpdateDevices(SharedDevices devices) = 0;
    void didUpdateDevices(std::vector<ConcreteDevice> devices) {
        didUpdateDevices(std::make_shared<const std::vector<ConcreteDevice>>(std::move(devices)));
    }
};

} // namespace ampora::devices
