#pragma once
#include "core/Client.h"
#include "core/devices/Device.h"

#include <memory>
#include <mutex>
#include <vector>

namespace ampora::bus {
class BusConnection;
}

namespace ampora::service {

class ClientConnection;

// Where the service's connections leave their pushes, from any thread: those of one report go
// from one job on the bus queue, after which the bus is served (their time-outs armed), and the
// list becomes wire structs once for all of them.
class Outbox final : public std::enable_shared_from_this<Outbox> {
public:
    // Any thread; bus is the connections' own.
    void post(bus::BusConnection& bus, std::weak_ptr<ClientConnection> connection, devices::SharedDevices devices,
              core::Client::PushFailed failed);

private:
    struct Push {
        std::weak_ptr<ClientConnection> connection;
        devices::SharedDevices devices;
        core::Client::PushFailed failed;
    };
    // On the bus queue: sends what waits.
    void send(bus::BusConnection& bus);

    std::mutex mutex_; // guards waiting_
    std::vector<Push> waiting_;
};

} // namespace ampora::service
