#include "adapters/service/ClientConnection.h"

#include "adapters/bus/BusConnection.h"
#include "base/log/Log.h"
#include "adapters/service/DeviceWire.h"
#include "adapters/service/RemoteProtocol.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>

namespace ampora::service {
namespace {
thread_local std::weak_ptr<ClientConnection> currentConnectionOnThread;
constexpr const char* kDidUpdateDevices = "DidUpdateDevices";
} // namespace

// The client's delegate as seen by the agent.
class RemoteDelegateProxy final : public devices::DeviceObserverRemoteDelegate {
public:
    RemoteDelegateProxy(std::weak_ptr<ClientConnection> connection, std::function<void(const Error&)> errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

    void didUpdateDevices(devices::SharedDevices devices) override {
        if (auto connection = connection_.lock())
            connection->sendDidUpdateDevices(std::move(devices), errorHandler_);
        else if (errorHandler_)
            errorHandler_(Error{clientErrorDomain, clientGone, "the connection is gone"});
    }

private:
    std::weak_ptr<ClientConnection> connection_;
    std::function<void(const Error&)> errorHandler_;
};

ClientConnection::ClientConnection(std::weak_ptr<bus::BusConnection> bus, std::string peerName)
    : bus_(std::move(bus)), peerName_(std::move(peerName)) {}

ClientConnection::~ClientConnection() {
    // The proxy belongs to the bus queue; pending sends through it end with it. It goes in a
    // later turn of the queue even when this runs there: the last reference to the connection
    // may be the one a push's reply handler holds while the proxy is calling it.
    if (proxy_) {
        if (auto bus = bus_.lock()) {
            auto proxy = std::shared_ptr<sdbus::IProxy>(std::move(proxy_));
            bus->async([proxy] {});
        }
    }
}

std::string ClientConnection::description() const { return "<connection " + peerName_ + ">"; }

void ClientConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

void ClientConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

void ClientConnection::resume() {
    std::lock_guard lock(mutex_);
    resumed_ = true;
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

void ClientConnection::invalidate() { endOnBusQueue(false); }

void ClientConnection::interrupt() { endOnBusQueue(true); }

void ClientConnection::endOnBusQueue(bool interrupted) {
    auto bus = bus_.lock();
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    auto run = [weak, interrupted] {
        if (auto self = weak.lock()) self->endOnQueue(interrupted);
    };
    if (bus && !bus->queue().isCurrent())
        bus->async(run);
    else
        run();
}

void ClientConnection::endOnQueue(bool interrupted) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (interrupted) {
            // An interrupted connection stays usable; its handler runs each time.
            handler = interruptionHandler_;
        } else {
            if (!valid_) return;
            valid_ = false;
            handler = std::move(invalidationHandler_);
            interruptionHandler_ = nullptr;
        }
    }
    if (!interrupted) {
        if (auto ended = std::move(ended_)) ended();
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
    endOnQueue(false);
}

std::shared_ptr<devices::DeviceObserverRemoteDelegate>
ClientConnection::delegateProxy(std::function<void(const Error&)> errorHandler) {
    return std::make_shared<RemoteDelegateProxy>(weak_from_this(), std::move(errorHandler));
}

void ClientConnection::sendDidUpdateDevices(devices::SharedDevices devices,
                                         std::function<void(const Error&)> errorHandler) {
    auto bus = bus_.lock();
    if (!bus) {
        if (errorHandler) errorHandler(Error{clientErrorDomain, clientGone, "the bus connection is gone"});
        return;
    }
    std::weak_ptr<bus::BusConnection> weakBus = bus;
    std::vector<Push> pushes{Push{weak_from_this(), std::move(devices), std::move(errorHandler)}};
    bus->async([weakBus, pushes = std::move(pushes)]() mutable {
        if (auto b = weakBus.lock()) sendPushes(*b, pushes);
    });
}

void ClientConnection::pushDidUpdateDevices(const std::vector<std::shared_ptr<ClientConnection>>& connections,
                                            devices::SharedDevices devices, PushErrorHandler errorHandler) {
    // One piece of work per bus (the agent's clients all share one).
    std::vector<std::pair<std::shared_ptr<bus::BusConnection>, std::vector<Push>>> byBus;
    for (auto& connection : connections) {
        if (!connection) continue;
        std::function<void(const Error&)> handler;
        if (errorHandler)
            handler = [errorHandler, peer = connection->peerName_](const Error& error) { errorHandler(peer, error); };
        auto bus = connection->bus_.lock();
        if (!bus) {
            if (handler) handler(Error{clientErrorDomain, clientGone, "the bus connection is gone"});
            continue;
        }
        auto group = std::find_if(byBus.begin(), byBus.end(), [&](const auto& g) { return g.first == bus; });
        if (group == byBus.end()) group = byBus.insert(byBus.end(), {std::move(bus), {}});
        group->second.push_back(Push{connection, devices, std::move(handler)});
    }
    for (auto& [bus, pushes] : byBus) {
        std::weak_ptr<bus::BusConnection> weakBus = bus;
        bus->async([weakBus, pushes = std::move(pushes)]() mutable {
            if (auto b = weakBus.lock()) sendPushes(*b, pushes);
        });
    }
}

void ClientConnection::sendPushes(bus::BusConnection& bus, std::vector<Push>& pushes) {
    AMPORA_ASSERT_ON_QUEUE(bus.queue());
    // Each device list is serialised once, into a call that is never sent; every push copies
    // that body into a call of its own. A push that fails does not hold back the ones after it.
    devices::SharedDevices bodyDevices;
    sdbus::MethodCall body;
    for (auto& push : pushes) {
        auto fail = [&push](Error error) {
            if (push.errorHandler) push.errorHandler(error);
        };
        auto self = push.connection.lock();
        if (!self || !self->isValid()) {
            fail(Error{clientErrorDomain, clientGone, "the connection is invalid"});
            continue;
        }
        if (self->pendingPushes_ >= kMaxPendingPushes) {
            fail(Error{clientErrorDomain, clientBacklogged, "too many updates waiting for " + self->peerName_});
            continue;
        }
        try {
            if (!self->proxy_) self->proxy_ = sdbus::createProxy(bus.connection(), self->peerName_, kDelegatePath);
            if (bodyDevices != push.devices) {
                bodyDevices = nullptr;
                body = self->proxy_->createMethodCall(kDelegateInterface, kDidUpdateDevices);
                body << toWire(*push.devices);
                body.seal();
                bodyDevices = push.devices;
            }
            self->sendPush(body, push.errorHandler);
        } catch (const sdbus::Error& e) {
            fail(Error{e.getName(), 0, e.getMessage()});
            self->pushEnded(false);
        }
    }
}

void ClientConnection::sendPush(sdbus::MethodCall& body, const std::function<void(const Error&)>& errorHandler) {
    auto call = proxy_->createMethodCall(kDelegateInterface, kDidUpdateDevices);
    body.rewind(true); // the copy reads the body from where the previous one stopped
    body.copyTo(call, true);
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    proxy_->callMethod(
        call,
        [weak, errorHandler](sdbus::MethodReply&, const sdbus::Error* error) {
            auto self = weak.lock();
            if (self) --self->pendingPushes_;
            if (error && errorHandler) errorHandler(Error{error->getName(), 0, error->getMessage()});
            if (self) self->pushEnded(!error);
        },
        kPushTimeout);
    ++pendingPushes_;
}

std::shared_ptr<ClientConnection> ClientConnection::currentConnection() { return currentConnectionOnThread.lock(); }

void ClientConnection::performAsCurrent(const std::shared_ptr<ClientConnection>& connection,
                                     const std::function<void()>& fn) {
    struct Scope {
        std::weak_ptr<ClientConnection> saved = currentConnectionOnThread;
        ~Scope() { currentConnectionOnThread = saved; }
    } scope;
    currentConnectionOnThread = connection;
    fn();
}

void configureServerConnection(ClientConnection& connection, std::weak_ptr<devices::DeviceObserverRemote> requestHandler) {
    connection.setRequestHandler(std::move(requestHandler));
}

} // namespace ampora::service
