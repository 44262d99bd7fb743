/*
 * Follows whoever owns the notification server's bus name and relays that owner's signals. A
 * change of owner empties the capability cache; a new owner is then asked with GetCapabilities,
 * and the answer fills the cache and releases the handlers queued meanwhile. The cache, the asking
 * flag and the queue have no lock, so all of this has to run on the connection's queue.
 */
#include "adapters/notifications/NotificationServer.h"

#include "adapters/bus/NameOwner.h"
#include "base/log/Log.h"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>

namespace ampora::desktopnotifications {

// The D-Bus error name is expected in the domain. rfind at position 0 matches only a prefix, so
// "org.freedesktop.DBus.Error.Spawn.ServiceNotFound" counts, while the same text further into a
// name does not.
bool isNoServerError(const Error& error) {
    const std::string& name = error.domain;
    return bus::isNameAbsentError(name) ||
           name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0; // activation found no server to start
}

bool ServerCapabilities::has(const std::string& name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

NotificationServer::NotificationServer(sdbus::IConnection& connection, Handlers handlers,
                                       std::chrono::microseconds callTimeout)
    : handlers_(std::move(handlers)), callTimeout_(callTimeout) {
    proxy_ = sdbus::createProxy(connection, busName, objectPath);
    proxy_->uponSignal("ActionInvoked").onInterface(interfaceName).call([this](uint32_t id, std::string key) {
        if (fromOwner() && handlers_.actionInvoked) handlers_.actionInvoked(id, key);
    });
    proxy_->uponSignal("NotificationClosed").onInterface(interfaceName).call([this](uint32_t id, uint32_t reason) {
        if (fromOwner() && handlers_.notificationClosed) handlers_.notificationClosed(id, reason);
    });
    // The signal handlers take effect with this call, so both are registered before it.
    proxy_->finishRegistration();
    owner_ = std::make_unique<bus::NameOwner>(
        connection, busName,
        bus::NameOwner::Handlers{
            .changed = [this](const std::string&, const std::string& newOwner) { ownerChanged(newOwner); },
            .answered = [this](const std::string& owner) {
                if (!owner.empty() && !capabilities_) askCapabilities();
            }});
}

// Defined here because unique_ptr needs the complete proxy and NameOwner types to delete them, and
// the header only declares those.
NotificationServer::~NotificationServer() = default;

const std::string& NotificationServer::owner() const { return owner_->owner(); }

void NotificationServer::ownerChanged(const std::string& newOwner) {
    // What the earlier owner could do says nothing about the new one.
    capabilities_.reset();
    if (newOwner.empty()) return;
    // Asked before appeared runs, so a capabilities() call from that handler joins this request.
    askCapabilities();
    if (handlers_.appeared) handlers_.appeared();
}

void NotificationServer::capabilities(CapabilitiesHandler handler) {
    if (capabilities_) {
        // The pointer leads into the cache, which the next owner change empties: a handler must
        // copy what it keeps.
        handler(&*capabilities_, nullptr);
        return;
    }
    // Queued before asking, since a call that fails at once answers the queue from the catch
    // block.
    waitingForCapabilities_.push_back(std::move(handler));
    askCapabilities();
}

void NotificationServer::askCapabilities() {
    if (askingCapabilities_) return; // its answer is checked against the owner then
    auto call = proxy_->createMethodCall(interfaceName, "GetCapabilities");
    try {
        proxy_->callMethod(
            call, [this](sdbus::MethodReply& reply, const sdbus::Error* error) { capabilitiesAnswered(reply, error); },
            callTimeout_);
        // Not reached after a throw, so the next request can try again.
        askingCapabilities_ = true;
    } catch (const sdbus::Error& e) {
        // Moved out first: a handler that calls capabilities() again would otherwise grow the
        // vector being looped over.
        auto waiting = std::move(waitingForCapabilities_);
        waitingForCapabilities_.clear();
        for (auto& handler : waiting) handler(nullptr, &e);
    }
}

void NotificationServer::capabilitiesAnswered(sdbus::MethodReply& reply, const sdbus::Error* error) {
    // Cleared before the handlers run, so that they or the last line can start a new call.
    askingCapabilities_ = false;
    std::optional<sdbus::Error> failure;
    ServerCapabilities answered;
    bool fromOtherServer = false;
    if (error) {
        failure = *error;
    } else {
        try {
            std::vector<std::string> names;
            reply >> names;
            answered = ServerCapabilities(std::move(names));
        } catch (const sdbus::Error& e) {
            // An answer that is not a list of strings ends up here and is reported like a failed
            // call.
            failure = e;
        }
    }
    if (!failure) {
        // Kept only when the server that answered still owns the name; an answer from one that
        // has gone since serves those who asked, and the new owner is asked in turn.
        std::string sender = reply.getSender();
        if (!owner().empty() && sender == owner()) {
            capabilities_ = answered;
            log::helperLog().debug("notification server {} can do: {}", sender, fmt::join(answered.names(), " "));
        } else {
            // If :1.20 answers after :1.31 took the name, the waiting handlers get the list from
            // :1.20, the cache stays empty and :1.31 is asked. With no known owner there is nobody
            // to ask again.
            fromOtherServer = !owner().empty();
        }
    } else {
        log::helperLog().debug("cannot read the notification server's capabilities: {}", failure->getMessage());
    }
    auto waiting = std::move(waitingForCapabilities_);
    waitingForCapabilities_.clear();
    // Both pointers lead to locals, valid only during the handler's call.
    for (auto& handler : waiting) handler(failure ? nullptr : &answered, failure ? &*failure : nullptr);
    if (fromOtherServer) askCapabilities();
}

bool NotificationServer::fromOwner() const {
    // Set only while a signal is being dispatched; without a message there is no sender to check,
    // so the answer is no.
    const auto* message = proxy_->getCurrentlyProcessedMessage();
    if (!message) return false;
    if (owner_->sentByOwner(*message)) return true;
    log::helperLog().debug("ignored {} signal from {}, which does not own {}", message->getMemberName(),
                           message->getSender(), busName);
    return false;
}

} // namespace ampora::desktopnotifications
