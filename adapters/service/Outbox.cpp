#include "adapters/service/Outbox.h"

#include "adapters/bus/BusConnection.h"
#include "adapters/service/ClientConnection.h"
#include "adapters/service/DeviceWire.h"

namespace ampora::service {

void Outbox::post(bus::BusConnection& bus, std::weak_ptr<ClientConnection> connection, devices::SharedDevices devices,
                  core::Client::PushFailed failed) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(Push{std::move(connection), std::move(devices), std::move(failed)});
        // The first push of a report brings the job that sends them all.
        if (waiting_.size() > 1) return;
    }
    std::weak_ptr<bus::BusConnection> weakBus = bus.weak_from_this();
    bus.async([weakBus, outbox = shared_from_this()] {
        if (auto b = weakBus.lock()) outbox->send(*b);
    });
}

void Outbox::send([[maybe_unused]] bus::BusConnection& bus) {
    AMPORA_ASSERT_ON_QUEUE(bus.queue());
    std::vector<Push> pushes;
    {
        std::lock_guard lock(mutex_);
        pushes.swap(waiting_);
    }
    // Each device list becomes wire structs once; every push serialises them into a call of its
    // own (cheaper than copying a sealed message: sd-bus copies type by type). A push that fails
    // does not hold back the ones after it.
    devices::SharedDevices wireDevices;
    DeviceList wire;
    for (auto& push : pushes) {
        auto connection = push.connection.lock();
        if (!connection) {
            if (push.failed) push.failed(Error{kClientErrorDomain, clientGone, "the connection is invalid"});
            continue;
        }
        connection->push(
            [&]() -> const DeviceList& {
                if (wireDevices != push.devices) {
                    wire = toWire(*push.devices);
                    wireDevices = push.devices;
                }
                return wire;
            },
            push.failed);
    }
}

} // namespace ampora::service
