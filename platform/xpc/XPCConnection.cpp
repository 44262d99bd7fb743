/*
 * Carries one client's connection over D-Bus: it holds the client's handlers and the object
 * exported to it, and pushes device lists to the client as asynchronous method calls. A push goes
 * from RemoteDelegateProxy through sendDidUpdateDevices to the bus queue, where validity and the
 * count of unanswered pushes are checked before the call leaves. Invalidation and interruption
 * take the same route to that queue while the bus exists. mutex_ guards the handlers, the exported
 * object and the validity flag. performAsCurrent marks, for its own thread, the connection whose
 * request is being handled.
 */
#include "platform/xpc/XPCConnection.h"

#include "platform/bus/BusConnection.h"
#include "platform/log/Log.h"
#include "platform/xpc/DeviceWire.h"
#include "platform/xpc/RemoteNames.h"

#include <sdbus-c++/sdbus-c++.h>

namespace ampora::xpc {
namespace {
// Weak, so a thread that has handled a request does not keep its connection alive; empty on a
// thread outside performAsCurrent.
thread_local std::weak_ptr<XPCConnection> currentConnectionOnThread;
constexpr const char* kErrorDomain = "com.ampora.xpc";
} // namespace

// The client's delegate as seen by the agent.
class RemoteDelegateProxy final : public devicekit::DeviceObserverRemoteDelegate {
public:
    RemoteDelegateProxy(std::weak_ptr<XPCConnection> connection, std::function<void(const Error&)> errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

    // With the connection gone, the error handler runs at once on the caller's thread; failures
    // found later, on the bus queue, are reported from there.
    void didUpdateDevices(std::vector<devicekit::ConcreteDevice> devices) override {
        // Shared and const, so the queued push holds the same list instead of copying the devices
        // again.
        auto payload = std::make_shared<const std::vector<devicekit::ConcreteDevice>>(std::move(devices));
        if (auto connection = connection_.lock())
            connection->sendDidUpdateDevices(std::move(payload), errorHandler_);
        else if (errorHandler_)
            errorHandler_(Error{kErrorDomain, 4097, "the connection is gone"});
    }

private:
    // Weak, so whoever keeps this proxy for pushes does not prolong the connection's life.
    std::weak_ptr<XPCConnection> connection_;
    std::function<void(const Error&)> errorHandler_;
};

XPCConnection::XPCConnection(std::weak_ptr<bus::BusConnection> bus, std::string peerName)
    : bus_(std::move(bus)), peerName_(std::move(peerName)) {}

XPCConnection::~XPCConnection() {
    // The proxy belongs to the bus queue; pending sends through it end with it.
    if (proxy_) {
        if (auto bus = bus_.lock()) {
            auto proxy = std::shared_ptr<sdbus::IProxy>(std::move(proxy_));
            if (bus->queue().isCurrent())
                proxy.reset();
            else
                bus->async([proxy] {});
        }
    }
}

std::string XPCConnection::description() const { return "<connection " + peerName_ + ">"; }

void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

void XPCConnection::resume() {
    std::lock_guard lock(mutex_);
    resumed_ = true;
}

// Once an invalidation has cleared valid_, nothing here sets it again: a client that returns needs
// a new connection object.
bool XPCConnection::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void XPCConnection::setExportedObject(std::weak_ptr<devicekit::DeviceObserverRemote> object) {
    std::lock_guard lock(mutex_);
    exportedObject_ = std::move(object);
}

// Null when no object was set or when its owner has released it, since the connection holds only a
// weak reference.
std::shared_ptr<devicekit::DeviceObserverRemote> XPCConnection::exportedObject() const {
    std::lock_guard lock(mutex_);
    return exportedObject_.lock();
}

void XPCConnection::invalidate() { endOnBusQueue(false); }

void XPCConnection::interrupt() { endOnBusQueue(true); }

void XPCConnection::endOnBusQueue(bool interrupted) {
    auto bus = bus_.lock();
    std::weak_ptr<XPCConnection> weak = weak_from_this();
    // Holds the connection weakly: if it is destroyed before the queue gets here, its handler is
    // not run.
    auto run = [weak, interrupted] {
        if (auto self = weak.lock()) self->endOnQueue(interrupted);
    };
    // Already on the bus queue, the end takes effect before this returns; from another thread it
    // is only queued, so isValid() may still be true just afterwards. Without a bus there is no
    // queue to go to, and the caller's thread does the work.
    if (bus && !bus->queue().isCurrent())
        bus->async(run);
    else
        run();
}

void XPCConnection::endOnQueue(bool interrupted) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (interrupted) {
            // An interrupted connection stays usable; its handler runs each time.
            handler = interruptionHandler_;
        } else {
            // A second invalidation stops here, so the invalidation handler runs at most once.
            // Both handlers are dropped below, which also releases whatever they captured.
            if (!valid_) return;
            valid_ = false;
            handler = std::move(invalidationHandler_);
            interruptionHandler_ = nullptr;
        }
    }
    // Called with mutex_ released, because a handler may call back into this connection, for
    // example isValid(), which takes the mutex itself.
    if (handler) handler();
}

std::shared_ptr<devicekit::DeviceObserverRemoteDelegate>
XPCConnection::remoteObjectProxyWithErrorHandler(std::function<void(const Error&)> errorHandler) {
    return std::make_shared<RemoteDelegateProxy>(weak_from_this(), std::move(errorHandler));
}

// Returns before the client has answered. The error handler, if there is one, hears of failures
// only; a delivered push is not reported.
void XPCConnection::sendDidUpdateDevices(std::shared_ptr<const std::vector<devicekit::ConcreteDevice>> devices,
                                         std::function<void(const Error&)> errorHandler) {
    auto bus = bus_.lock();
    if (!bus) {
        if (errorHandler) errorHandler(Error{kErrorDomain, 4097, "the bus connection is gone"});
        return;
    }
    // Both the connection and the bus are captured weakly: work waiting in the bus's own queue
    // must not be what keeps the bus alive.
    std::weak_ptr<XPCConnection> weak = weak_from_this();
    bus->async([weak, bus = std::weak_ptr<bus::BusConnection>(bus), devices = std::move(devices),
                errorHandler = std::move(errorHandler)] {
        auto self = weak.lock();
        auto fail = [&](int64_t code, std::string text) {
            if (errorHandler) errorHandler(Error{kErrorDomain, code, std::move(text)});
        };
        // Checked here and not at the call, as the connection may have been invalidated or
        // destroyed while the push waited in the queue.
        if (!self || !self->isValid()) return fail(4097, "the connection is invalid");
        // A client that stops answering would otherwise gather calls without limit. At
        // kMaxPendingPushes unanswered calls a further list is refused, not kept for later; each
        // reply makes room for one more.
        if (self->pendingPushes_ >= kMaxPendingPushes)
            return fail(4099, "too many updates waiting for " + self->peerName_);
        auto b = bus.lock();
        if (!b) return fail(4097, "the bus connection is gone");
        // Made at the first push that gets this far, then reused for later ones.
        if (!self->proxy_) self->proxy_ = sdbus::createProxy(b->connection(), self->peerName_, kDelegatePath);
        ++self->pendingPushes_;
        self->proxy_->callMethodAsync("DidUpdateDevices")
            .onInterface(kDelegateInterface)
            .withTimeout(kPushTimeoutUsec)
            .withArguments(toWire(*devices))
            .uponReplyInvoke([weak, errorHandler](const sdbus::Error* error) {
                // An answer, an error reply and a time-out all arrive here, so a silent client
                // gives its place back after kPushTimeoutUsec. The inner self is locked afresh,
                // since the connection may have gone while the call was out.
                if (auto self = weak.lock()) --self->pendingPushes_;
                // error is null on success. A D-Bus failure carries the error's name as its domain
                // and 0 as its code, unlike the failures raised above, which use kErrorDomain.
                if (error && errorHandler)
                    errorHandler(Error{error->getName(), 0, error->getMessage()});
            });
    });
}

std::shared_ptr<XPCConnection> XPCConnection::currentConnection() { return currentConnectionOnThread.lock(); }

void XPCConnection::performAsCurrent(const std::shared_ptr<XPCConnection>& connection,
                                     const std::function<void()>& fn) {
    // Restores the previous connection even when fn throws. The old value is saved before the new
    // one is set, so calls nest: if A's request runs fn for B, A is current again once B's
    // returns.
    struct Scope {
        std::weak_ptr<XPCConnection> saved = currentConnectionOnThread;
        ~Scope() { currentConnectionOnThread = saved; }
    } scope;
    currentConnectionOnThread = connection;
    fn();
}

void configureServerConnection(XPCConnection& connection, std::weak_ptr<devicekit::DeviceObserverRemote> exportedObject) {
    connection.setExportedObject(std::move(exportedObject));
}

} // namespace ampora::xpc
