/*
 * Sends device updates to one bus client and ends its connection when its name leaves the bus,
 * when it is invalidated, or when its pushes keep failing. An update goes from didUpdateDevices to
 * the Outbox; push makes the call on the bus queue, and the reply reaches pushEnded, which either
 * refreshes lastHeard_ or moves towards end(). The mutex covers just valid_ and the invalidation
 * handler; the other changing state has no lock and belongs to the bus queue.
 */
#include "adapters/service/ClientConnection.h"

#include "adapters/bus/BusConnection.h"
#include "adapters/bus/NameOwner.h"
#include "adapters/service/Outbox.h"
#include "adapters/service/RemoteProtocol.h"
#include "base/log/Log.h"

#include <sdbus-c++/sdbus-c++.h>

namespace ampora::service {
namespace {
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

// Set the handler before the connection can end: end() takes it at most once, and one stored after
// that is never run.
void ClientConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

bool ClientConnection::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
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

// Needs a shared_ptr owner already, for weak_from_this. The handlers get a weak reference because
// this object owns the watch they are given to.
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

// On the queue, the handler has run by the time this returns. From elsewhere the end is only
// posted, so isValid() may still be true on return.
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
        // The handler is moved out under the lock but run after it: it may call isValid(), which
        // takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        valid_ = false;
        handler = std::move(invalidationHandler_);
    }
    if (handler) handler();
}

// With a limit of 3, failure, failure, answer, failure counts 1, 2, 0, 1 and drops nobody; three
// failures running end the connection. Failures that arrive after the end still count, but neither
// log nor end it again.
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

void ClientConnection::push(const std::function<const DeviceList&()>& wire, const PushFailed& failed) {
    AMPORA_ASSERT_ON_QUEUE(bus_->queue());
    auto fail = [&failed](Error error) {
        if (failed) failed(error);
    };
    if (!isValid()) return fail(Error{kClientErrorDomain, clientGone, "the connection is invalid"});
    if (pendingPushes_ >= kMaxPendingPushes)
        return fail(Error{kClientErrorDomain, clientBacklogged, "too many updates waiting for " + peerName_});
    try {
        if (!proxy_) proxy_ = sdbus::createProxy(bus_->connection(), peerName_, kDelegatePath);
        sendDidUpdateDevices(wire(), failed);
    } catch (const sdbus::Error& e) {
        fail(Error{e.getName(), 0, e.getMessage()});
        pushEnded(false);
    }
}

void ClientConnection::sendDidUpdateDevices(const DeviceList& devices, const PushFailed& failed) {
    auto call = proxy_->createMethodCall(kDelegateInterface, kDidUpdateDevicesMethod);
    call << devices;
    // Weak, as this object owns the proxy that waits for the reply. failed is copied, so an error
    // reaches it even when the connection is gone.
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
    // Counted after callMethod returns: if it throws, no reply handler will take the count down
    // again. With eight waiting, push() refuses a ninth.
    ++pendingPushes_;
}

} // namespace ampora::service
