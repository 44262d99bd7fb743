#pragma once
#include "core/Client.h"

#include <memory>
#include <string>

namespace ampora::service {

class DeviceService;
class ClientConnection;

// Holds the service's clients: the service keeps none of its own. Both run on the service's
// bus queue.
class DeviceServiceDelegate {
public:
    virtual ~DeviceServiceDelegate() = default;
    // The accepted connection of a client's unique bus name, while it lasts; none otherwise.
    virtual std::shared_ptr<core::Client> connectionNamed(const std::string& peerName) = 0;
    // Offered every new client connection. Answer true to serve it.
    virtual bool shouldAcceptNewConnection(DeviceService& service, std::shared_ptr<ClientConnection> connection) = 0;
    // What the program of an accepted client's process is to the agent, once the bus has told
    // the process; ordinary unless the delegate knows better.
    virtual core::Client::Standing standingOfProcess(int processIdentifier) {
        (void)processIdentifier;
        return core::Client::Standing::ordinary;
    }
};

} // namespace ampora::service
