#pragma once
// The agent's wiring of its central object to the adapters over Linux: UPower for the devices,
// the preferences file, the notification server, and the service's client connections.
#include "adapters/service/DeviceServiceDelegate.h"
#include "core/ConnectionCenter.h"

#include <memory>

namespace ampora::agent {

// The center's real environment: the UPower provider, the preferences suite's file, the
// low-battery notification through the process's notification center, and pushes over the
// clients' connections.
core::ConnectionCenter::Environment centerEnvironment();

// The service's delegate: each new connection serves the center's remote device protocol and
// is handed to the center. Accepts every connection while the center lives.
class ClientAcceptance final : public service::DeviceServiceDelegate {
public:
    explicit ClientAcceptance(std::weak_ptr<core::ConnectionCenter> center) : center_(std::move(center)) {}
    bool shouldAcceptNewConnection(service::DeviceService& service,
                                   std::shared_ptr<service::ClientConnection> connection) override;

private:
    const std::weak_ptr<core::ConnectionCenter> center_;
};

} // namespace ampora::agent
