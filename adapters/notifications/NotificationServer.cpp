#include "adapters/notifications/NotificationServer.h"

#include "adapters/bus/NameOwner.h"
#include "base/log/Log.h"

#include <sdbus-c++/sdbus-c++.h>

namespace ampora::desktopnotifications {

bool isNoServerError(const Error& error) {
    const std::string& name = error.domain;
    return bus::isNameAbsentError(name) ||
           name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0; // activation found no server to start
}

NotificationServer::NotificationServer(sdbus::IConnection& connection, Handlers handlers)
    : handlers_(std::move(handlers)) {
    proxy_ = sdbus::createProxy(connection, busName, objectPath);
    proxy_->uponSignal("ActionInvoked").onInterface(interfaceName).call([this](uint32_t id, std::string key) {
        if (fromOwner() && handlers_.actionInvoked) handlers_.actionInvoked(id, key);
    });
    proxy_->uponSignal("NotificationClosed").onInterface(interfaceName).call([this](uint32_t id, uint32_t reason) {
        if (fromOwner() && handlers_.notificationClosed) handlers_.notificationClosed(id, reason);
    });
    proxy_->finishRegistration();
    owner_ = std::make_unique<bus::NameOwner>(
        connection, busName, bus::NameOwner::Handlers{.changed = [this](const std::string&, const std::string& newOwner) {
            if (!newOwner.empty() && handlers_.appeared) handlers_.appeared();
        }});
}

NotificationServer::~NotificationServer() = default;

const std::string& NotificationServer::owner() const { return owner_->owner(); }

bool NotificationServer::fromOwner() const {
    const auto* message = proxy_->getCurrentlyProcessedMessage();
    if (!message) return false;
    if (owner_->sentByOwner(*message)) return true;
    log::helperLog().debug("ignored {} signal from {}, which does not own {}", message->getMemberName(),
                           message->getSender(), busName);
    return false;
}

} // namespace ampora::desktopnotifications
