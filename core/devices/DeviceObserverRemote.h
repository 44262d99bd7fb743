#pragma once
// The remote device protocol: what the agent serves to clients, and the list it pushes to them.
#include "base/Error.h"
#include "core/devices/Device.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ampora::devices {

// The answer to a request for the devices: the list (none when there is none, which is not the
// same as an empty one) and an error, if any.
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

} // namespace ampora::devices
