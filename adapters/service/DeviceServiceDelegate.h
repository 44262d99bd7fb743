#pragma once
#include <memory>

namespace ampora::service {

class DeviceService;
class ClientConnection;

class DeviceServiceDelegate {
public:
    virtual ~DeviceServiceDelegate() = default;
    // Offered every new client connection, on the service's bus queue. Answer true to serve it.
    virtual bool shouldAcceptNewConnection(DeviceService& service, std::shared_ptr<ClientConnection> connection) = 0;
};

} // namespace ampora::service
