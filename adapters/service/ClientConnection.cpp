#include "adapters/service/ClientConnection.h"

#include "adapters/bus/BusConnection.h"
#include "adapters/bus/NameOwner.h"
#include "adapters/service/DeviceWire.h"
#include "adapters/service/RemoteProtocol.h"
#include "base/log/Log.h"

#include <sdbus-c++/sdbus-c++.h>

namespace ampora::service {
namespace {
thread_local std::weak_ptr<core::Client> currentConnectionOnThread;
constexpr const char* kDidUpdateDevicesMethod = "DidUpdateDevices";
} // namespace

ClientConnection::ClientConnection(std::shared_ptr<bus::BusConnection> bus, std::string peerName,
                                   std::shared_ptr<Outbox> outbox)
    : bus_(std::move(bus)), peerName_(std::move(peerName)), outbox_(std::move(outbox)) {}

ClientConnection::~ClientConnection() {
    // The proxy and the name watch belong to the bus queue; pending sends through the proxy end
    // with it. They go in a later turn of the queue even when this runs there: the last
    // reference to the connection may be the one that a push's reply handler, or the watch's
    // own handler, holds while it runs.
    if (proxy_ || nameWatch_) bus_->releaseLater(std::move(proxy_), std::move(nameWatch_));
}

std::string ClientConnection::description() const { return "<connection " + peerName_ + ">"; }

void ClientConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

bool ClientConnection::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void ClientConnection::setRequestHandler(std::weak_ptr<devices::DeviceObserverRemote> object) {
    std::lock_guard lock(mutex_);
    requestHandler_ = std::move(object);
}

std::shared_ptr<devices::DeviceObserverRemote> ClientConnection::requestHandler() const {
    std::lock_guard lock(mutex_);
    return requestHandler_.lock();
}

std::chrono::steady_clock::time_point ClientConnection::lastHeard() const {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    return lastHeard_;
}

void ClientConnection::heardFrom() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    lastHeard_ = std::chrono::steady_clock::now();
}

core::Client::Standing ClientConnection::standing() const {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    return standing_;
}

int ClientConnection::processIdentifier() const {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    return processIdentifier_;
}

void ClientConnection::setProcess(int processIdentifier, Standing standing) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    processIdentifier_ = processIdentifier;
    standing_ = standing;
    if (standing != Standing::ordinary)
        log::helperLog().debug("{} keeps its place: process {}, {}", description(), processIdentifier,
                               standing == Standing::mainApplication ? "the main application" : "ampora-ctl");
}

void ClientConnection::watchName() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    // A unique name has one owner for its life: it leaves when the owner goes. It may have gone
    // before the watch was in place, which the first answer tells.
    auto left = [weak](const std::string& owner) {
        if (auto self = weak.lock(); self && owner.empty()) self->end();
    };
    nameWatch_ = std::make_unique<bus::NameOwner>(
        bus_->connection(), peerName_,
        bus::NameOwner::Handlers{.changed = [left](const std::string&, const std::string& newOwner) { left(newOwner); },
                                 .answered = left});
}

void ClientConnection::invalidate() {
    if (bus_->queue().isCurrent()) return end();
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    bus_->async([weak] {
        if (auto self = weak.lock()) self->end();
    });
}

void ClientConnection::end() {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        valid_ = false;
        handler = std::move(invalidationHandler_);
    }
    if (handler) handler();
}

void ClientConnection::pushEnded(bool answered) {
    if (answered) {
        failedPushesInARow_ = 0;
        heardFrom();
        return;
    }
    if (++failedPushesInARow_ < kMaxFailedPushesInARow || !isValid()) return;
    log::helperLog().info("dropped {}: {} updates in a row failed", description(), failedPushesInARow_);
    end();
}

void ClientConnection::didUpdateDevices(const devices::SharedDevices& devices, const PushFailed& failed) {
    outbox_->post(*bus_, weak_from_this(), devices, failed);
}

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

void Outbox::send(bus::BusConnection& bus) {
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
        auto fail = [&push](Error error) {
            if (push.failed) push.failed(error);
        };
        auto connection = push.connection.lock();
        if (!connection || !connection->isValid()) {
            fail(Error{kClientErrorDomain, clientGone, "the connection is invalid"});
            continue;
        }
        if (connection->pendingPushes_ >= ClientConnection::kMaxPendingPushes) {
            fail(Error{kClientErrorDomain, clientBacklogged, "too many updates waiting for " + connection->peerName_});
            continue;
        }
        try {
            if (!connection->proxy_)
                connection->proxy_ = sdbus::createProxy(bus.connection(), connection->peerName_, kDelegatePath);
            if (wireDevices != push.devices) {
                wire = toWire(*push.devices);
                wireDevices = push.devices;
            }
            connection->sendDidUpdateDevices(wire, push.failed);
        } catch (const sdbus::Error& e) {
            fail(Error{e.getName(), 0, e.getMessage()});
            connection->pushEnded(false);
        }
    }
}

void ClientConnection::sendDidUpdateDevices(const DeviceList& devices, const PushFailed& failed) {
    auto call = proxy_->createMethodCall(kDelegateInterface, kDidUpdateDevicesMethod);
    call << devices;
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    proxy_->callMethod(
        call,
        [weak, failed](sdbus::MethodReply&, const sdbus::Error* error) {
            auto self = weak.lock();
            if (self) --self->pendingPushes_;
            if (error && failed) failed(Error{error->getName(), 0, error->getMessage()});
            if (self) self->pushEnded(!error);
        },
        kPushTimeout);
    ++pendingPushes_;
}

std::shared_ptr<core::Client> ClientConnection::currentConnection() { return currentConnectionOnThread.lock(); }

void ClientConnection::performAsCurrent(const std::shared_ptr<core::Client>& connection,
                                        const std::function<void()>& fn) {
    struct Scope {
        std::weak_ptr<core::Client> saved = currentConnectionOnThread;
        ~Scope() { currentConnectionOnThread = saved; }
    } scope;
    currentConnectionOnThread = connection;
    fn();
}

void configureServerConnection(ClientConnection& connection, std::weak_ptr<devices::DeviceObserverRemote> requestHandler) {
    connection.setRequestHandler(std::move(requestHandler));
}

} // namespace ampora::service
